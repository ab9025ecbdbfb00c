/*
 * Turns the bytes of a TZif zone file into a table of UTC offset changes and, from the footer of
 * version 2 and later files, a POSIX TZ rule for the years after the table, then answers the
 * offset at a UTC second. parse() reads the header, skips the 32-bit block for the 64-bit one when
 * there is one, keeps only the changes that move the offset, and hands the footer text to
 * read_rule(). offset() asks change_at_or_before(), which tries the rule's changes past the
 * table's last change before it binary-searches the table.
 */
#include "calendar/zonerules.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "calendar/calendar.h"

namespace tavo2 {
namespace {

// A reader of the file's bytes, big-endian numbers, that stops at the end.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool skip(std::size_t n) {
    // Written as n > size - at_ so that at_ + n cannot wrap; at_ never passes the size, and a
    // failed skip moves nothing.
    if (n > data_.size() - at_)
      return false;
    at_ += n;
    return true;
  }
  // Reads `size` bytes (1 to 8), most significant first; with too few bytes left nothing is
  // consumed. Example: one byte 0xFF gives v 255, shifted left by 56 and arithmetically back, -1.
  bool number(int size, int64_t* out) {
    if (static_cast<std::size_t>(size) > data_.size() - at_)
      return false;
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(data_[at_++]);
    // Sign-extended from `size` bytes.
    const int shift = 64 - 8 * size;
    *out = static_cast<int64_t>(v << shift) >> shift;
    return true;
  }
  std::string_view rest() const { return data_.substr(at_); }
  std::size_t at() const { return at_; }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// The six counts of a TZif header, in the file's order.
struct Header {
  char version = 0;
  int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// 44 bytes: the magic "TZif", the version byte, 15 reserved bytes and six 4-byte counts; skip(20)
// passes the first three. Counts are read signed, so negatives are refused, and at least one type
// is required, which parse() relies on when it reads offsets[0].
bool read_header(Bytes& in, Header* h) {
  const std::string_view rest = in.rest();
  if (rest.size() < 44 || rest.substr(0, 4) != "TZif")
    return false;
  // The version byte is NUL in version 1 files, below '2', so those keep 4-byte times.
  h->version = rest[4];
  in.skip(20);
  return in.number(4, &h->isut) && in.number(4, &h->isstd) && in.number(4, &h->leap) &&
         in.number(4, &h->time) && in.number(4, &h->type) && in.number(4, &h->chars) &&
         h->type >= 1 && h->time >= 0 && h->chars >= 0 && h->leap >= 0 && h->isut >= 0 &&
         h->isstd >= 0 && h->type <= 256;
}

// The footer's rule, read from the front of `s`.
class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool done() const { return at_ == s_.size(); }
  bool peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
  bool take(char c) {
    if (!peek(c))
      return false;
    ++at_;
    return true;
  }
  // A zone abbreviation: three or more letters, or anything but ">" in "<>".
  bool name() {
    if (take('<')) {
      const std::size_t close = s_.find('>', at_);
      if (close == std::string_view::npos)
        return false;
      at_ = close + 1;
      return true;
    }
    const std::size_t from = at_;
    while (at_ < s_.size() && isalpha(static_cast<unsigned char>(s_[at_]))) ++at_;
    return at_ - from >= 3;
  }
  // At most four digits, so `v` stays below 10000; true when at least one digit was read and the
  // value is within `most`.
  bool number(int* out, int most) {
    const std::size_t from = at_;
    int v = 0;
    while (at_ < s_.size() && isdigit(static_cast<unsigned char>(s_[at_])) && at_ - from < 4)
      v = v * 10 + (s_[at_++] - '0');
    *out = v;
    return at_ > from && v <= most;
  }
  // [+|-]hh[:mm[:ss]] in seconds.
  bool seconds(int32_t* out, int most_hours) {
    const bool minus = take('-');
    if (!minus)
      take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(&h, most_hours))
      return false;
    if (take(':') && (!number(&m, 59) || (take(':') && !number(&sec, 59))))
      return false;
    const int32_t v = h * 3600 + m * 60 + sec;
    *out = minus ? -v : v;
    return true;
  }
  // Tells whether the daylight name is followed by an offset of its own.
  bool any_sign_or_digit() const {
    return at_ < s_.size() &&
           (s_[at_] == '+' || s_[at_] == '-' || isdigit(static_cast<unsigned char>(s_[at_])));
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Local seconds since 1970 at the start of the day that `kind` names in `year`.
int64_t day_of_rule(int64_t year, char kind, int month, int week, int weekday, int day) {
  // Mm.w.d: the w-th weekday d of month m, week 5 meaning the last. For M3.2.0 in 2026, 1 March is
  // a Sunday, so d is 0, then 7: 8 March. A week-5 day past the month's end is pulled back a week
  // at a time.
  if (kind == 'M') {
    const int64_t first = days_from_civil(year, month, 1);
    int d = (weekday - weekday_of_day(first) + 7) % 7;
    d += 7 * (week - 1);
    while (d >= days_in_month(year, month)) d -= 7;
    // A day number, not seconds: changes_in_year() multiplies it by 86400.
    return first + d;
  }
  const int64_t jan1 = days_from_civil(year, 1, 1);
  // Jn counts 1 to 365 without 29 February: in a leap year days after 59 move one on, so J60 is 1
  // March in every year.
  if (kind == 'J')
    return jan1 + day - 1 + (is_leap_year(year) && day > 59 ? 1 : 0);
  // n counts from 0, 29 February included: 0 is 1 January.
  return jan1 + day;
}

}  // namespace

// `error` is set only on failure, and only when given.
std::optional<ZoneRules> ZoneRules::parse(std::string_view tzif, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<ZoneRules> {
    if (error != nullptr)
      *error = why;
    return std::nullopt;
  };
  Bytes in(tzif);
  Header h;
  if (!read_header(in, &h))
    return fail("not a zone file");
  int time_size = 4;
  if (h.version >= '2') {
    // Skip the 32-bit data for the 64-bit data that follows it.
    if (!in.skip(static_cast<std::size_t>(h.time * 5 + h.type * 6 + h.chars + h.leap * 8 + h.isstd +
                                          h.isut)) ||
        !read_header(in, &h))
      return fail("a zone file cut short");
    time_size = 8;
  }
  std::vector<int64_t> times(static_cast<std::size_t>(h.time));
  std::vector<int64_t> kinds(times.size());
  std::vector<int32_t> offsets(static_cast<std::size_t>(h.type));
  for (auto& t : times) {
    if (!in.number(time_size, &t))
      return fail("a zone file cut short");
  }
  for (auto& k : kinds) {
    if (!in.number(1, &k) || k < 0 || k >= h.type)
      return fail("a zone file with a bad change");
  }
  for (auto& o : offsets) {
    int64_t v = 0;
    // Each type is a 4-byte offset east of UTC and two bytes that are skipped; offsets outside -25
    // to +26 hours are refused.
    if (!in.number(4, &v) || !in.skip(2) || v < -25 * 3600 || v > 26 * 3600)
      return fail("a zone file with a bad offset");
    o = static_cast<int32_t>(v);
  }
  // Past the abbreviations, the leap records (a time plus a 4-byte count) and the indicators, to
  // the footer.
  if (!in.skip(static_cast<std::size_t>(h.chars + h.leap * (time_size + 4) + h.isstd + h.isut)))
    return fail("a zone file cut short");
  ZoneRules rules;
  // Type 0's offset, the one offset() falls back to for seconds before the first kept change.
  rules.first_offset_ = offsets[0];
  int32_t last = rules.first_offset_;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const int32_t o = offsets[static_cast<std::size_t>(kinds[i])];
    // Times must rise strictly, checked for every entry, also those that leave no change behind.
    if (i > 0 && times[i] <= times[i - 1])
      return fail("a zone file with changes out of order");
    // Only entries that move the offset are kept: a change of abbreviation or daylight flag alone
    // leaves nothing.
    if (o != last)
      rules.changes_.push_back({times[i], last, o});
    last = o;
  }
  if (time_size == 8) {
    std::string_view rest = in.rest();
    // The footer is a newline, the rule text and a newline; with no closing newline the text is
    // taken as empty and no rule is read.
    if (rest.size() >= 2 && rest[0] == '\n') {
      const std::size_t end = rest.find('\n', 1);
      const std::string_view text = rest.substr(1, end == std::string_view::npos ? 0 : end - 1);
      if (!text.empty() && !rules.read_rule(text))
        return fail("a zone file with a bad rule");
    }
  }
  return rules;
}

// Reads std offset [dst [offset] [,start[/time],end[/time]]]. TZ offsets count west, hence the
// negation: "EST5EDT" gives a standard offset of -18000 and, with no offset after the daylight
// name, a daylight offset one hour ahead, -14400.
bool ZoneRules::read_rule(std::string_view text) {
  RuleText r(text);
  int32_t std_west = 0;
  if (!r.name() || !r.seconds(&std_west, 24))
    return false;
  std_offset_ = -std_west;
  has_rule_ = true;
  // A standard name and offset alone: a fixed offset, with has_dst_ left false.
  if (r.done())
    return true;
  if (!r.name())
    return false;
  has_dst_ = true;
  dst_offset_ = std_offset_ + 3600;
  if (r.any_sign_or_digit()) {
    int32_t dst_west = 0;
    if (!r.seconds(&dst_west, 24))
      return false;
    dst_offset_ = -dst_west;
  }
  if (r.done()) {
    // No dates: the rule of the United States, as TZ takes it by default.
    start_ = When{'M', 3, 2, 0, 0, 7200};
    end_ = When{'M', 11, 1, 0, 0, 7200};
    return true;
  }
  // Each date is Mm.w.d, Jn or n, with a change time that defaults to 02:00 local.
  for (When* w : {&start_, &end_}) {
    if (!r.take(','))
      return false;
    if (r.take('M')) {
      w->kind = 'M';
      if (!r.number(&w->month, 12) || w->month < 1 || !r.take('.') || !r.number(&w->week, 5) ||
          w->week < 1 || !r.take('.') || !r.number(&w->weekday, 6))
        return false;
    } else if (r.take('J')) {
      w->kind = 'J';
      if (!r.number(&w->day, 365) || w->day < 1)
        return false;
    } else {
      w->kind = 'N';
      if (!r.number(&w->day, 365))
        return false;
    }
    w->time = 7200;
    if (r.take('/') && !r.seconds(&w->time, 167))
      return false;
  }
  // A rule with daylight saving all year is a fixed offset.
  if (start_.kind == 'J' && start_.day == 1 && start_.time == 0 && end_.kind == 'J' &&
      end_.day == 365 && end_.time == 24 * 3600 + std_offset_ - dst_offset_) {
    has_dst_ = false;
    std_offset_ = dst_offset_;
  }
  // Anything left after the end date fails the rule.
  return r.done();
}

// No changes and no rule: offset() returns `offset` for every second.
ZoneRules ZoneRules::fixed(int32_t offset) {
  ZoneRules rules;
  rules.first_offset_ = offset;
  return rules;
}

int ZoneRules::changes_in_year(int64_t year, OffsetChange out[2]) const {
  if (!has_dst_)
    return 0;
  // The start is given in standard local time and the end in daylight local time, so each
  // subtracts the offset in force before it. For M3.2.0/2 in 2026 at -18000: 8 March's day times
  // 86400, plus 7200, plus 18000, which is 07:00 UTC.
  const int64_t start =
      day_of_rule(year, start_.kind, start_.month, start_.week, start_.weekday, start_.day) *
          86400 +
      start_.time - std_offset_;
  const int64_t end =
      day_of_rule(year, end_.kind, end_.month, end_.week, end_.weekday, end_.day) * 86400 +
      end_.time - dst_offset_;
  out[0] = {start, std_offset_, dst_offset_};
  out[1] = {end, dst_offset_, std_offset_};
  return 2;
}

std::optional<OffsetChange> ZoneRules::change_at_or_before(int64_t utc_sec) const {
  const int64_t table_end = changes_.empty() ? INT64_MIN : changes_.back().at;
  // The rule answers only after the table's last change; with no table, table_end is INT64_MIN and
  // the rule covers every second.
  if (has_rule_ && utc_sec > table_end) {
    // The rule's changes of this year and the one before (a zone far east of UTC
    // starts its year before UTC does), after the table's last.
    const int64_t year = civil_from_days(floor_div(utc_sec, 86400)).year;
    std::optional<OffsetChange> best;
    for (int64_t y = year - 1; y <= year + 1; ++y) {
      OffsetChange c[2];
      const int n = changes_in_year(y, c);
      for (int i = 0; i < n; ++i) {
        // The latest rule change at or before utc_sec wins, whichever of the three years it falls
        // in.
        if (c[i].at <= utc_sec && c[i].at > table_end && (!best || c[i].at > best->at))
          best = c[i];
      }
    }
    if (best)
      return best;
  }
  // upper_bound finds the first change strictly after utc_sec, so the one before it is in force;
  // with changes at 100 and 200 and utc_sec 200, the one at 200 is returned.
  auto after = std::upper_bound(changes_.begin(), changes_.end(), utc_sec,
                                [](int64_t t, const OffsetChange& c) { return t < c.at; });
  // Before the first change, or with no changes at all.
  if (after == changes_.begin())
    return std::nullopt;
  return *std::prev(after);
}

// Fallback order: the offset after the change in force; for a rule with no table, the standard
// offset; otherwise type 0's offset, or a fixed zone's.
int32_t ZoneRules::offset(int64_t utc_sec) const {
  const std::optional<OffsetChange> c = change_at_or_before(utc_sec);
  if (c)
    return c->after;
  if (changes_.empty() && has_rule_)
    return std_offset_;
  return first_offset_;
}

}  // namespace tavo2
