/*
 * Turns the daemon's run records, one flat JSON object per line, into RunRecord values. FlatJson
 * parses a line into a map from key to Value, keeping numbers as their text; record_of() then
 * checks each field's kind against what the record's event needs and fills a RunRecord.
 * parse_runs() drives both over a whole text and counts lines that fail either step. read_runs()
 * reads the rotated file and the current one, in that order, so older records come first. A
 * record's times are read by parse_record_time(), which holds the fixed form the daemon writes.
 */
#include "check/runs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "calendar/calendar.h"
#include "platform/safefile.h"

namespace tavo2::check {
namespace {

// A JSON value of a flat object: a string, a number (kept as its text), null,
// true or false.
struct Value {
  // A number keeps its literal text so that record_of() can convert it and check its range later;
  // null, true and false keep their word.
  enum class Kind { kString, kNumber, kNull, kBool } kind = Kind::kNull;
  std::string text;
};

// Encodes one code point in one to four bytes; U+00E9, for example, becomes C3 A9.
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a flat JSON object: string keys, values that are no object or array.
class FlatJson {
 public:
  explicit FlatJson(std::string_view s) : s_(s) {}

  // Accepts exactly one object: after its closing brace, nothing but blanks may follow, so
  // trailing text makes the whole line fail.
  bool parse(std::map<std::string, Value>* out) {
    skip();
    if (!eat('{'))
      return false;
    skip();
    // An empty object is accepted; record_of() then rejects it for lacking "event".
    if (eat('}'))
      return at_end();
    for (;;) {
      std::string key;
      Value v;
      skip();
      if (!string(&key))
        return false;
      skip();
      if (!eat(':'))
        return false;
      skip();
      // The value is stored by key, so a key given twice keeps its last value.
      if (!value(&v))
        return false;
      (*out)[key] = std::move(v);
      skip();
      if (eat('}'))
        return at_end();
      if (!eat(','))
        return false;
    }
  }

 private:
  // Line feeds are not blanks here, because parse_runs() has already split the text at them; a
  // carriage return is skipped, so CRLF lines still parse.
  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
  }
  bool at_end() {
    skip();
    return p_ == s_.size();
  }
  bool eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Reads exactly four hex digits and advances past them; it fails if fewer than four characters
  // remain.
  bool hex4(uint32_t* v) {
    if (p_ + 4 > s_.size())
      return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[p_++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0)
        return false;
      *v = *v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  bool string(std::string* out) {
    if (!eat('"'))
      return false;
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '"')
        return true;
      // A raw control byte inside a string makes the line fail, while bytes of 0x80 and above are
      // copied through unchanged.
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (p_ == s_.size())
        return false;
      const char e = s_[p_++];
      const char* simple = strchr("\"\\/bfnrt", e);
      // strchr() also finds the terminating NUL, so a backslash followed by a NUL byte must not be
      // taken as a simple escape.
      if (simple != nullptr && e != '\0') {
        static const char kPlain[] = "\"\\/\b\f\n\r\t";
        out->push_back(kPlain[simple - "\"\\/bfnrt"]);
        continue;
      }
      uint32_t cp;
      if (e != 'u' || !hex4(&cp))
        return false;
      if (cp >= 0xD800 && cp < 0xDC00) {
        uint32_t low;
        if (!eat('\\') || !eat('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(cp, out);
    }
    return false;
  }
  bool value(Value* v) {
    if (p_ < s_.size() && s_[p_] == '"') {
      v->kind = Value::Kind::kString;
      return string(&v->text);
    }
    // A word is matched as a prefix only; anything glued to it, as in "nullx", is rejected later
    // by parse() at the following comma or brace.
    for (const char* word : {"null", "true", "false"}) {
      const std::size_t n = strlen(word);
      if (s_.substr(p_, n) == word) {
        p_ += n;
        v->kind = word[0] == 'n' ? Value::Kind::kNull : Value::Kind::kBool;
        v->text = word;
        return true;
      }
    }
    const std::size_t start = p_;
    while (p_ < s_.size() && strchr("+-.0123456789eE", s_[p_]) != nullptr && s_[p_] != '\0') ++p_;
    if (p_ == start)
      return false;
    v->kind = Value::Kind::kNumber;
    v->text = std::string(s_.substr(start, p_ - start));
    char* end = nullptr;
    strtod(v->text.c_str(), &end);
    return *end == '\0';
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// Reads `n` decimal digits at `at` into `*v`; fails when the text is too short or a character is
// not a digit.
bool digits(std::string_view s, std::size_t at, int n, int* v) {
  if (at + n > s.size())
    return false;
  *v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9')
      return false;
    *v = *v * 10 + (c - '0');
  }
  return true;
}

// What record_of() made of a line.
enum class Made { kRecord, kUnknownEvent, kBad };

// The record made of `fields`: kBad when a field has the wrong kind or a record
// of its event lacks one it needs.
Made record_of(const std::map<std::string, Value>& fields, RunRecord* r) {
  using Kind = Value::Kind;
  auto get = [&](const char* key) -> const Value* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  auto text = [&](const char* key, std::string* out) {
    const Value* v = get(key);
    if (v == nullptr || v->kind != Kind::kString)
      return false;
    *out = v->text;
    return true;
  };
  auto number = [&](const char* key, double* out, bool null_ok) {
    const Value* v = get(key);
    if (v != nullptr && null_ok && v->kind == Kind::kNull)
      return true;
    if (v == nullptr || v->kind != Kind::kNumber)
      return false;
    *out = strtod(v->text.c_str(), nullptr);
    return true;
  };
  std::string time;
  // Every record, of any event, needs a string "event" and a valid "time".
  if (!text("event", &r->event) || !text("time", &time) || !parse_record_time(time, &r->time))
    return Made::kBad;
  // An event this reader does not know is returned apart, so that parse_runs() drops it without
  // counting it as bad.
  if (r->event != "start" && r->event != "end" && r->event != "skip" && r->event != "up" &&
      r->event != "down") {
    return Made::kUnknownEvent;
  }
  double pid = 0;
  // A null pid is allowed and leaves pid at 0; a value outside the range of uint32_t is rejected.
  if (!number("pid", &pid, true) || pid < 0 || pid > 4294967295.0)
    return Made::kBad;
  r->pid = static_cast<uint32_t>(pid);
  // The daemon's own up and down records carry nothing beyond event, time and pid.
  if (r->event == "up" || r->event == "down")
    return Made::kRecord;
  std::string kind, due;
  double line = 0;
  // Start, skip and end records all need these job fields; kind must be exactly "at" or
  // "periodic".
  if (!number("line", &line, false) || line < 0 || line > 2e9 || !text("entry", &r->entry) ||
      !text("kind", &kind) || (kind != "at" && kind != "periodic") || !text("id", &r->id) ||
      !text("due", &due) || !parse_record_time(due, &r->due) ||
      !number("late_s", &r->late_s, false)) {
    return Made::kBad;
  }
  r->line = static_cast<int>(line);
  r->at = kind == "at";
  // "error" may be absent, but when present it must be a string.
  if (const Value* e = get("error"); e != nullptr && !text("error", &r->error))
    return Made::kBad;
  if (r->event == "start")
    return Made::kRecord;
  if (r->event == "skip") {
    double running = 0;
    if (!text("reason", &r->reason) || !number("running_pid", &running, false) || running < 0 ||
        running > 4294967295.0) {
      return Made::kBad;
    }
    r->running_pid = static_cast<uint32_t>(running);
    return Made::kRecord;
  }
  // An end needs "exit" and "output_bytes" (each a number or null), "duration_s", and a "signal"
  // key that is null or a string.
  double exit = -1, bytes = -1;
  if (!number("exit", &exit, true) || !number("duration_s", &r->duration_s, false) ||
      !number("output_bytes", &bytes, true)) {
    return Made::kBad;
  }
  const Value* sig = get("signal");
  if (sig == nullptr || (sig->kind != Kind::kNull && sig->kind != Kind::kString))
    return Made::kBad;
  if (get("timed_out_s") != nullptr) {
    double limit = 0;
    if (!number("timed_out_s", &limit, false) || limit < 0 || limit > 1e15)
      return Made::kBad;
    r->timed_out_s = static_cast<int64_t>(limit);
  }
  r->signal = sig->kind == Kind::kString ? sig->text : "";
  // Both lookups are non-null here, because number() fails on a missing key; a null leaves the
  // optional empty.
  if (get("exit")->kind == Kind::kNumber)
    r->exit = static_cast<int>(exit);
  if (get("output_bytes")->kind == Kind::kNumber)
    r->output_bytes = static_cast<uint64_t>(bytes);
  return Made::kRecord;
}

}  // namespace

bool parse_record_time(std::string_view s, RecordTime* t) {
  // YYYY-MM-DDTHH:MM:SS[.mmm](+|-)HH:MM
  int y, mo, d, h, mi, sec, ms = 0, oh, om;
  // Without fractions, the form takes 25 characters (19 for date and time, 6 for the offset);
  // digits() checks its own bounds before s[4] is read.
  if (!digits(s, 0, 4, &y) || s.size() < 25 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return false;
  }
  std::size_t p = 19;
  // With milliseconds, the offset starts at position 23 and the text must be exactly 29
  // characters.
  if (s[p] == '.') {
    if (!digits(s, p + 1, 3, &ms))
      return false;
    p += 4;
  }
  if (s.size() != p + 6 || (s[p] != '+' && s[p] != '-') || !digits(s, p + 1, 2, &oh) ||
      s[p + 3] != ':' || !digits(s, p + 4, 2, &om)) {
    return false;
  }
  // A second of 60 passes, so a leap second is accepted.
  if (!is_real_date(y, mo, d) || h > 23 || mi > 59 || sec > 60)
    return false;
  t->local = {y, mo, d, h, mi};
  t->second = sec;
  t->offset_sec = (s[p] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  // The offset is subtracted from the local seconds: "2026-03-28T01:05:00.000+01:00" gives the
  // instant of 00:05:00 UTC.
  t->utc_ms = (minute_number(t->local) * 60 + sec - t->offset_sec) * 1000 + ms;
  return true;
}

std::vector<RunRecord> parse_runs(std::string_view text, int* bad) {
  std::vector<RunRecord> records;
  // A last line without a line feed is still read; empty lines are skipped and not counted.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty())
      continue;
    std::map<std::string, Value> fields;
    RunRecord r;
    // A record_of() that fails part-way may have filled some of `r`, but `r` is dropped unless the
    // result is kRecord.
    const Made made = FlatJson(line).parse(&fields) ? record_of(fields, &r) : Made::kBad;
    if (made == Made::kRecord) {
      records.push_back(std::move(r));
    } else if (made == Made::kBad) {
      ++*bad;
    }
  }
  return records;
}

bool read_runs(const std::string& file, std::vector<RunRecord>* records, int* bad,
               std::string* error, std::string* older_error) {
  records->clear();
  *bad = 0;
  older_error->clear();
  // Read as the daemon writes them: its own files, never through a link, never
  // another user's (their starts would pass for the daemon's). A name planted
  // for the older file hides none of the newer one's records.
  std::string older, newer;
  const std::string rotated = file + ".1";
  // The rotated file is read first; a missing one is no error, and any other failure only sets
  // `*older_error`.
  const platform::FileError e_older = platform::read_file(rotated, platform::Trust::kOwn, &older);
  if (e_older && e_older.code != ENOENT)
    *older_error = rotated + ": " + e_older.with_remedy(rotated);
  if (const platform::FileError e = platform::read_file(file, platform::Trust::kOwn, &newer)) {
    *error = file + ": " + e.with_remedy(file);
    return false;
  }
  // The older records go first and `*bad` counts across both files; a refused older file
  // contributes nothing.
  if (!e_older)
    *records = parse_runs(older, bad);
  std::vector<RunRecord> more = parse_runs(newer, bad);
  records->insert(records->end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  return true;
}

}  // namespace tavo2::check
