/*
 * Builds the JSON lines of the run records and appends them to a size-bounded file.
 * start_record(), end_record() and skip_record() all write "event" first and then common_fields(),
 * in a fixed order. daemon_record() writes only the event, the time and the pid. Times go through
 * iso_time() and iso_minute(), and text through json_string(). RunRecords::append() serializes
 * writers on its mutex and reports a failing file once per spell of failures.
 */
#include "daemon/runs.h"

#include <cstdio>

#include "calendar/calendar.h"
#include "daemon/jobid.h"
#include "daemon/tickplan.h"
#include "daemon/utf8.h"
#include "platform/safefile.h"

namespace tavo2 {
namespace {

// Three decimals: 1.25 becomes "1.250"; a start before its due time gives a negative value.
std::string seconds(double s) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// The fields that a start's and an end's record share, behind the event.
std::string common_fields(const RunStart& start, int64_t utc_ms, int32_t offset_sec) {
  std::string r;
  r += ",\"line\":" + std::to_string(start.line);
  r += ",\"entry\":" + json_string(start.entry);
  r += start.due.at ? ",\"kind\":\"at\"" : ",\"kind\":\"periodic\"";
  r += ",\"id\":" + json_string(start.id);
  r += ",\"due\":\"" + iso_minute(start.due.local) + "\"";
  r += ",\"time\":\"" + iso_time(utc_ms, offset_sec, true) + "\"";
  // late_s always counts from the due time to the start, even in an end record: a start 1250 ms
  // after due gives 1.250.
  r += ",\"late_s\":" + seconds(static_cast<double>(start.utc_ms - start.due.utc_ms) / 1000);
  // A pid of 0, for a failed start or a skip, is written as null.
  r += ",\"pid\":" + (start.pid != 0 ? std::to_string(start.pid) : std::string("null"));
  return r;
}

}  // namespace

std::string iso_time(int64_t utc_ms, int32_t offset_sec, bool millis) {
  // floor_div rounds toward minus infinity, so utc_ms -1 gives sec -1 and 999 milliseconds rather
  // than a negative remainder.
  const int64_t sec = floor_div(utc_ms, 1000);
  const platform::DATETIME t = local_date_time(sec + offset_sec, offset_sec);
  // The sign is written on its own and the hours and minutes come from the magnitude: -12600 s is
  // 210 min, written -03:30.
  const int32_t off_min = (offset_sec < 0 ? -offset_sec : offset_sec) / 60;
  char text[48];
  int n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                   t.hours, t.minutes, t.seconds);
  if (millis)
    n += snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(utc_ms - sec * 1000));
  snprintf(text + n, sizeof text - n, "%c%02d:%02d", offset_sec < 0 ? '-' : '+', off_min / 60,
           off_min % 60);
  return text;
}

std::string iso_minute(const platform::DATETIME& dt) {
  // The timezone field is negated into seconds east of UTC: -60 becomes 3600, written +01:00.
  const int32_t offset_sec = -dt.timezone * 60;
  const int32_t off_min = (offset_sec < 0 ? -offset_sec : offset_sec) / 60;
  char text[48];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00%c%02d:%02d", dt.year, dt.month, dt.day,
           dt.hours, dt.minutes, offset_sec < 0 ? '-' : '+', off_min / 60, off_min % 60);
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  escape_utf8(text, Utf8Policy::kJson, &out);
  return out + "\"";
}

std::string start_record(const RunStart& start) {
  std::string r = "{\"event\":\"start\"" + common_fields(start, start.utc_ms, start.offset_sec);
  if (!start.error.empty())
    r += ",\"error\":" + json_string(start.error);
  return r + "}";
}

std::string end_record(const RunStart& start, const platform::SessionEnd& end, int64_t end_utc_ms,
                       int32_t end_offset_sec, std::optional<uint64_t> output_bytes,
                       int64_t timed_out_s) {
  std::string r = "{\"event\":\"end\"" + common_fields(start, end_utc_ms, end_offset_sec);
  // A signaled end has no exit status, so exit is null and signal carries the name, or the number
  // as a string when no name is known.
  r += ",\"exit\":" + (end.signaled ? std::string("null") : std::to_string(end.code));
  r += ",\"signal\":" +
       (end.signaled
            ? json_string(end.signal_name.empty() ? std::to_string(end.code) : end.signal_name)
            : std::string("null"));
  r += ",\"duration_s\":" + seconds(end.seconds);
  r += ",\"output_bytes\":" + (output_bytes ? std::to_string(*output_bytes) : std::string("null"));
  // Only a positive limit adds timed_out_s, so runs ended otherwise carry no such field.
  if (timed_out_s > 0)
    r += ",\"timed_out_s\":" + std::to_string(timed_out_s);
  return r + "}";
}

std::string skip_record(const RunStart& skipped, const char* reason, uint32_t running_pid) {
  // A copy, so the pid can be cleared: a skipped start has no process of its own, and
  // common_fields writes 0 as null.
  RunStart s = skipped;
  s.pid = 0;
  return "{\"event\":\"skip\"" + common_fields(s, s.utc_ms, s.offset_sec) +
         ",\"reason\":" + json_string(reason) + ",\"running_pid\":" + std::to_string(running_pid) +
         "}";
}

std::string daemon_record(const char* event, int64_t utc_ms, int32_t offset_sec, uint32_t pid) {
  return std::string("{\"event\":\"") + event + "\",\"time\":\"" +
         iso_time(utc_ms, offset_sec, true) + "\",\"pid\":" + std::to_string(pid) + "}";
}

std::string RunRecords::append(const std::string& record) {
  // Without a file, nothing is written and no lock is taken.
  if (file_.empty())
    return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const platform::FileError e =
      platform::append_record(file_, record + "\n", max_bytes_, file_ + ".1");
  // Only a change from written to lost returns the warning; further failures return empty, and a
  // success clears failing_ so that the next failure warns again.
  const bool first = e && !failing_;
  failing_ = static_cast<bool>(e);
  if (!first)
    return {};
  return "WARNING: Cannot write the run records " + file_ + ": " + e.with_remedy(file_) +
         "; they are lost until it can be written\n";
}

std::string run_id(const PROCESS& proc) {
  // A job id of 0 gives the empty id that periodic entries carry.
  return job_id_of(proc) != 0 ? job_id_text(job_id_of(proc)) : std::string();
}

}  // namespace tavo2
