// The next starts of a five-field cron expression, as cron-parser reads it:
//   node next_starts.mjs FROM COUNT EXPRESSION
// FROM is an instant in UTC ("2027-01-04T00:00:00Z"); prints the first COUNT
// starts at or after it, in UTC, one a line, as "Mon 2027-01-04 09:00".
import { CronExpressionParser } from "cron-parser";

const [from, count, expression] = process.argv.slice(2);
const days = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const two = (n) => String(n).padStart(2, "0");
const starts = CronExpressionParser.parse(expression, {
  tz: "UTC",
  currentDate: new Date(new Date(from).getTime() - 1000),
});
for (let i = 0; i < Number(count); i++) {
  const d = starts.next().toDate();
  console.log(`${days[d.getUTCDay()]} ${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-` +
    `${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`);
}
