// Reads one CronJob that tavo2-check exported and says what the peers make of it:
//   node check_export.mjs FILE.yaml FROM COUNT
// FROM is an instant with its offset ("2027-01-04T00:00:00+01:00"). Prints
//   valid NAME            the CronJob passes the Kubernetes schema (else exits 1)
//   dir DIR               its working directory
//   arg "WORD"            each word of its command as the container gets it, in JSON
//   env "NAME=value"      each variable of its env with a value, as the container
//                         gets it, in JSON
//   start DATE [ran|skipped]
// for the first COUNT starts of its schedule after FROM, read by cron-parser in
// its time zone, as "Fri 2027-08-13 12:00". A guarded command (sh -c SCRIPT
// tavo2-guard ...) is run for each start, as the Pod of the Job that the
// controller names for that minute would run it: "ran" when the job itself ran
// (it printed something), "skipped" when the guard held it back.
import { CronJob } from "kubernetes-models/batch/v1/CronJob";
import { CronExpressionParser } from "cron-parser";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import yaml from "yaml";

const [file, from, count] = process.argv.slice(2);
const doc = yaml.parse(fs.readFileSync(file, "utf8"));
try {
  new CronJob(doc).validate();
} catch (e) {
  console.log(`invalid ${e.message}`);
  process.exit(1);
}
const name = doc.metadata.name;
console.log(`valid ${name}`);
const container = doc.spec.jobTemplate.spec.template.spec.containers[0];
console.log(`dir ${container.workingDir}`);

// Kubernetes replaces "$(NAME)" in a command by the variable's value (leaving an
// unknown one as it stands) and "$$" by "$".
function expand(word, env) {
  return word.replace(/\$(\$|\(([^)]*)\))/g, (all, what, variable) =>
    what === "$" ? "$" : variable in env ? env[variable] : all);
}
// A value may name the variables before it.
const env = {};
for (const v of container.env ?? []) {
  if (v.value !== undefined) env[v.name] = expand(v.value, env);
}
const command = container.command.map((w) => expand(w, env));
for (const word of command) console.log(`arg ${JSON.stringify(word)}`);
for (const [name, value] of Object.entries(env)) console.log(`env ${JSON.stringify(`${name}=${value}`)}`);
const guarded = command.length >= 4 && command[0] === "/bin/sh" && command[3] === "tavo2-guard";

const zone = doc.spec.timeZone;
const format = new Intl.DateTimeFormat("en-GB", {
  timeZone: zone, weekday: "short", year: "numeric", month: "2-digit", day: "2-digit",
  hour: "2-digit", minute: "2-digit", hourCycle: "h23",
});
function local(date) {
  const p = Object.fromEntries(format.formatToParts(date).map((x) => [x.type, x.value]));
  return `${p.weekday} ${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}`;
}

const starts = CronExpressionParser.parse(doc.spec.schedule, {
  tz: zone,
  currentDate: new Date(new Date(from).getTime() - 1000),
});
for (let i = 0; i < Number(count); i++) {
  const date = starts.next().toDate();
  let line = `start ${local(date)}`;
  if (guarded) {
    const jobName = `${name}-${Math.floor(date.getTime() / 60000)}`;
    const r = spawnSync(command[0], command.slice(1), {
      env: { PATH: process.env.PATH, TAVO2_JOB_NAME: jobName },
      encoding: "utf8",
    });
    if (r.status !== 0) {
      console.log(`guard failed (${r.status}): ${r.stderr}`);
      process.exit(1);
    }
    line += r.stdout.length > 0 ? " ran" : " skipped";
  }
  console.log(line);
}
