/*
 * Exports a schedule as systemd units or Kubernetes CronJobs and produces the texts around the
 * export. Helpers turn each entry into a JobCommand (directory, program, arguments, environment,
 * input) or a reason for refusing it. Another helper gives each entry a name. clock_notes
 * describes daylight-saving changes in which the daemon's starts of an entry differ from the
 * target's. run_export fills an ExportSetting with the zone name, the current time, COMSPEC and
 * the schedule path. It calls the chosen target's exporter, prints its messages, writes its files,
 * and turns the counts into an exit code.
 */
#include "check/export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calendar/calendar.h"
#include "check/export_kubernetes.h"
#include "check/export_systemd.h"
#include "check/options.h"
#include "daemon/cronstart.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/nextmatch.h"
#include "daemon/settings.h"
#include "daemon/utf8.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2::check {
namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  // Only the length is used; the decoded code point is discarded.
  uint32_t cp;
  return utf8_sequence(text, i, &cp);
}

std::string two_digits(int n) {
  char text[16];
  // Two digits with a leading zero, so 7 gives "07". Sixteen bytes hold any int.
  snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string clock_text(const CivilMinute& m) {
  return two_digits(m.hour) + ":" + two_digits(m.minute);
}

// "03:00 UTC+02:00": the local time of instant `t` and its offset.
std::string instant_text(Zone& zone, int64_t t) {
  // For offset -12600, a is 12600. 12600/3600 gives 03 and 12600/60%60 gives 30, so the result is
  // "UTC-03:30".
  const int32_t offset = zone.offset(t);
  const int32_t a = offset < 0 ? -offset : offset;
  return clock_text(zone.local(t)) + " UTC" + (offset < 0 ? "-" : "+") + two_digits(a / 3600) +
         ":" + two_digits(a / 60 % 60);
}

// "at A, B and C" for up to four items; "N times, from A to Z" for more.
std::string list_text(const std::vector<std::string>& items) {
  // Three items give "at A, B and C". Six items give "6 times, from A to F". An empty list gives
  // just "at ".
  constexpr std::size_t kListed = 4;
  if (items.size() > kListed) {
    return std::to_string(items.size()) + " times, from " + items.front() + " to " + items.back();
  }
  std::string text = "at ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string on_line(const Entry& entry) {
  return " on line " + std::to_string(entry.line) + " of TAVO2.DAT" +
         (entry.at ? " (AT section)" : "") + "\n";
}

}  // namespace

// Bit v of bits marks value v for v in lo..hi. If every value is set the result is "*". Otherwise
// values are joined by commas, and runs of three or more are joined by range. For lo 0, hi 6 and
// values {1,2,3,5,6}, the result is "1-3,5,6", since a run of two is listed in full. lo greater
// than hi gives "*".
std::string value_list(uint64_t bits, int lo, int hi, const char* range,
                       const std::function<std::string(int)>& text) {
  bool all = true;
  for (int v = lo; v <= hi; ++v) all = all && (bits >> v & 1);
  if (all)
    return "*";
  std::string list;
  for (int v = lo; v <= hi; ++v) {
    if (!(bits >> v & 1))
      continue;
    int end = v;
    while (end < hi && (bits >> (end + 1) & 1)) ++end;
    if (!list.empty())
      list += ",";
    list += text(v);
    if (end - v >= 2) {
      list += range + text(end);
      v = end;
    }
  }
  return list;
}

// Returns true when every byte belongs to a valid sequence, so an empty text counts as valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

// Each byte that starts no valid sequence becomes one '?'. So does each control character other
// than tab, and DEL. The result is valid UTF-8 on one line, fit to quote in a message.
std::string comment_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0 || (c < 0x20 && c != '\t') || c == 0x7f) {
      out += '?';
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// A zone named in the entry's settings gives a copy of setting with its own Zone, held in *own.
// The caller must keep *own alive as long as the returned setting. Otherwise the setting is
// returned unchanged and *own is left alone.
ExportSetting entry_setting(const Entry& entry, const ExportSetting& setting,
                            std::unique_ptr<Zone>* own) {
  const NamedZone* zone = settings_of(*entry.proc).zone;
  if (zone == nullptr)
    return setting;
  ExportSetting with_zone = setting;
  *own = std::make_unique<Zone>([zone](int64_t t) { return zone->rules.offset(t); });
  with_zone.zone = own->get();
  with_zone.zone_name = zone->name;
  return with_zone;
}

namespace {

// job_command() for a line in cron's form.
bool cron_job_command(const PROCESS& proc, JobCommand* command, std::string* why) {
  const CronStart start = cron_start(proc);
  // An empty dir or shell reads '\0' at index 0, so it is refused like a relative name.
  if (start.dir[0] != '/') {
    *why = "its HOME (" + comment_text(start.dir) + ") is not an absolute directory";
    return false;
  }
  if (start.shell[0] != '/') {
    *why = "its SHELL (" + comment_text(start.shell) +
           ") is not an absolute name, so the shell is looked up on PATH";
    return false;
  }
  for (const std::string* text : {&start.dir, &start.shell, &start.command, &start.input}) {
    if (!valid_utf8(*text)) {
      *why = "the command is not valid UTF-8 (" + comment_text(*text) + ")";
      return false;
    }
  }
  for (const std::string& v : start.env) {
    if (!valid_utf8(v)) {
      *why = "a variable is not valid UTF-8 (" + comment_text(v) + ")";
      return false;
    }
  }
  command->dir = start.dir;
  command->program = start.shell;
  // The command is run as the shell's -c argument, with argv[0] set to the shell's own name.
  command->argv = {start.shell, "-c", start.command};
  command->env = start.env;
  command->input = start.input;
  return true;
}

}  // namespace

bool job_command(const Entry& entry, const char* comspec, JobCommand* command, std::string* why) {
  const PROCESS& proc = *entry.proc;
  // Only lines in cron's form take this path. All other lines go through the daemon's plan_start
  // with comspec.
  if (proc.cron != 0)
    return cron_job_command(proc, command, why);
  // A set drive with an empty path is refused, because its start directory depends on other jobs.
  if (proc.drive != -1 && proc.path()[0] == '\0') {
    *why = std::string("the command names drive ") + static_cast<char>('A' + proc.drive) +
           ": without a directory, so it starts in that drive's current directory, which "
           "other jobs move";
    return false;
  }
  StartPlan plan;
  std::string error;
  if (!plan_start(proc, comspec, &plan, &error)) {
    *why = "the daemon cannot start it: " + error;
    return false;
  }
  if (plan.dir.empty() || plan.dir[0] != '/') {
    *why = "the job's directory cannot be named";
    return false;
  }
  if (plan.program.empty()) {
    *why = "the program " + plan.argv[0] + " names no file in " + plan.dir +
           ", so the daemon looks it up on its own PATH";
    return false;
  }
  // A relative program is joined to the job's directory. Directory "/opt/job" with "./run" gives
  // "/opt/job/run", and directory "/" with "run" gives "/run".
  std::string program = plan.program;
  if (program[0] != '/') {
    if (program.starts_with("./"))
      program.erase(0, 2);
    program = (plan.dir == "/" ? "" : plan.dir) + "/" + program;
  }
  for (const std::string* text : {&plan.dir, &program}) {
    if (!valid_utf8(*text)) {
      *why = "a name is not valid UTF-8 (" + comment_text(*text) + ")";
      return false;
    }
  }
  for (const std::string& arg : plan.argv) {
    if (!valid_utf8(arg)) {
      *why = "the command is not valid UTF-8 (" + comment_text(arg) + ")";
      return false;
    }
  }
  command->dir = plan.dir;
  command->program = program;
  command->argv = plan.argv;
  return true;
}

std::string export_name(const Entry& entry) {
  constexpr std::size_t kMax = 52;  // a CronJob's Jobs add a dash and up to 11 digits
  std::string base;
  if (entry.proc->cron != 0) {
    // The shell command; the directory of its first word left out.
    const std::string command = entry.proc->exec();
    const std::size_t first_end = std::min(command.find_first_of(" \t"), command.size());
    // The search for '/' starts at the end of the first word, so slashes in its arguments are
    // ignored. A command that starts with a blank, or is empty, is used whole.
    const std::size_t slash = command.rfind('/', first_end == 0 ? 0 : first_end - 1);
    base = slash == std::string::npos || first_end == 0 ? command : command.substr(slash + 1);
  } else {
    const std::string exec = entry.proc->exec();
    const std::size_t slash = exec.find_last_of("\\/");
    // For other lines the base is the program after its last '\' or '/', followed by the options.
    base = (slash == std::string::npos ? exec : exec.substr(slash + 1)) + " " + entry.proc->opts;
  }
  std::string name = "tavo2-" + std::to_string(entry.line) + "-";
  for (char c : base) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      name += lower;
    } else if (name.back() != '-') {
      name += '-';
    }
  }
  // The cut can leave a trailing dash, which the loop below removes. The "tavo2-" prefix means
  // back() is never called on an empty name.
  if (name.size() > kMax)
    name.resize(kMax);
  while (name.back() == '-') name.pop_back();
  return name;
}

namespace {

// A change of the clock at the instant `at`, and the local minutes it skips
// (forward) or repeats (back): `first` to `last`.
struct ClockChange {
  int64_t at;
  bool forward;
  int64_t span;  // seconds skipped or repeated
  CivilMinute first, last;
};

// The offset just before at is compared with the offset at at. For a forward change from 3600 to
// 7200, span is 3600 and local_from is at + 3600, the local time the clock leaves. If that is
// 02:00, first is 02:00 and last is 02:59. A change back uses the smaller offset, so the repeated
// hour is found the same way.
ClockChange clock_change(Zone& zone, int64_t at) {
  const int32_t before = zone.offset(at - 1), after = zone.offset(at);
  ClockChange c;
  c.at = at;
  c.forward = after > before;
  c.span = c.forward ? after - before : before - after;
  const int64_t local_from = at + std::min(before, after);
  c.first = minute_at(floor_div(local_from, 60));
  c.last = minute_at(floor_div(local_from + c.span - 1, 60));
  return c;
}

// The minutes of the change at which `entry` is due: its one-shot minute `at`, or
// those its periodic `mask` matches.
std::vector<CivilMinute> due_in_change(const Entry& entry, const TimeMask& mask,
                                       const CivilMinute& at, const ClockChange& c) {
  std::vector<CivilMinute> due;
  if (entry.at) {
    // An AT entry is due only if its one minute lies within first..last.
    if (!(at < c.first) && !(c.last < at))
      due.push_back(at);
    return due;
  }
  for (CivilMinute from = c.first, m; next_match(mask, from, c.last, &m);) {
    due.push_back(m);
    from = m;
    ++from.minute;  // next_match() carries a minute past 59 into the hour
  }
  return due;
}

// The daemon's starts of the schedule `alone` (one entry) for the minutes of the
// change, from the preview.
std::vector<Start> daemon_starts(const Schedule& alone, Zone& zone, const ClockChange& c) {
  PreviewRequest request;
  // The window reaches an hour plus the span past the change on each side, starting on a whole
  // minute. It is wide enough for starts whose due minute is in the change but whose instant falls
  // outside it. Only starts due within first..last are kept.
  request.from = floor_div(c.at - c.span - 3600, 60) * 60;
  request.until = c.at + c.span + 3600;
  std::vector<Start> starts;
  for (const Start& s : preview(alone, zone, request)) {
    if (!(s.due < c.first) && !(c.last < s.due))
      starts.push_back(s);
  }
  return starts;
}

// The first occurrence of each of the minutes `due` that exists, which is when
// systemd starts it.
std::vector<int64_t> first_passes(Zone& zone, const std::vector<CivilMinute>& due) {
  std::vector<int64_t> first_pass;
  for (const CivilMinute& m : due) {
    int64_t instants[2];
    // A skipped minute has no instant and is left out. A repeated one has two, and the earlier is
    // kept.
    if (zone.instants(m, instants) > 0)
      first_pass.push_back(instants[0]);
  }
  return first_pass;
}

// The note on the change `c`: the daemon's starts `daemon`, and the target's.
std::string change_note(Zone& zone, const ClockChange& c, const std::vector<Start>& daemon,
                        const std::vector<int64_t>& first_pass, Target target) {
  const CivilMinute day = zone.local(c.at);
  // The date is the local day of the change. Its weekday name comes from kWeekdayNames.
  std::string note = std::string("Daylight saving (next on ") +
                     kWeekdayNames[weekday_of(day.year, day.month, day.day)] + " " +
                     std::to_string(day.year) + "-" + two_digits(day.month) + "-" +
                     two_digits(day.day) + ", the clock " + (c.forward ? "skips " : "repeats ") +
                     clock_text(c.first) + " to " + clock_text(c.last) + "): ";
  if (daemon.empty()) {
    note += "tavo2 does not start this entry then";
  } else {
    std::vector<std::string> items;
    for (const Start& s : daemon) {
      items.push_back(instant_text(zone, s.instant) + (s.late ? " (late)" : "") +
                      (s.repeated ? " (again)" : ""));
    }
    note += "tavo2 starts this entry " + list_text(items);
  }
  // Only systemd's starts are listed. Any other target gets a fixed sentence about the CronJob
  // controller.
  if (target != Target::kSystemd)
    return note + "; the CronJob starts by its controller's own rule";
  if (first_pass.empty())
    return note + "; systemd does not start it";
  std::vector<std::string> items;
  for (int64_t i : first_pass) items.push_back(instant_text(zone, i));
  return note + "; systemd " + list_text(items);
}

}  // namespace

// Walks the zone's changes from now up to kClockNoteYears times 366 days ahead. It makes at most
// one note for a forward change and one for a change back. A change is passed over when the entry
// is not due in it, or when for systemd the daemon's instants equal the first passes. An AT entry
// whose minute cannot be read, or a mask that never matches, gives no notes.
std::vector<std::string> clock_notes(const Entry& entry, const ExportSetting& setting,
                                     Target target) {
  Zone& zone = *setting.zone;
  const PROCESS& proc = *entry.proc;
  TimeMask mask;
  CivilMinute at;
  if (entry.at) {
    bool form_ok;
    if (!at_minute(proc, &at, &form_ok))
      return {};
  } else {
    mask = time_mask(proc);
    if (never_matches(mask) != nullptr)
      return {};
  }
  Schedule alone;  // the entry by itself, for the preview
  alone.entries.push_back(entry);

  std::vector<std::string> notes;
  bool noted[2] = {false, false};  // a change forward, a change back
  const int64_t until = setting.now + int64_t{kClockNoteYears} * 366 * 86400;
  // The loop ends once both kinds are noted or the next change is past until.
  for (int64_t t = setting.now; !(noted[0] && noted[1]);) {
    t = zone.change_after(t);
    if (t >= until)
      break;
    const ClockChange c = clock_change(zone, t);
    if (noted[c.forward ? 0 : 1])
      continue;
    const std::vector<CivilMinute> due = due_in_change(entry, mask, at, c);
    if (due.empty())
      continue;
    const std::vector<Start> daemon = daemon_starts(alone, zone, c);
    const std::vector<int64_t> first_pass = first_passes(zone, due);
    std::vector<int64_t> daemon_instants;
    for (const Start& s : daemon) daemon_instants.push_back(s.instant);
    if (target == Target::kSystemd && daemon_instants == first_pass)
      continue;
    notes.push_back(change_note(zone, c, daemon, first_pass, target));
    noted[c.forward ? 0 : 1] = true;
  }
  return notes;
}

std::string session_words(const PROCESS& proc) {
  static constexpr const char* kTypes[] = {"VDM", "OS2", "PM"};
  // A type outside 0..2 shows as "?". Type 1 with nonzero priority and visual 0 gives "OS2 BG
  // WIND", the form of the schedule lines.
  std::string words = proc.type >= 0 && proc.type <= 2 ? kTypes[proc.type] : "?";
  words += proc.priority == 0 ? " FG " : " BG ";
  words += proc.visual == 0 ? "WIND" : "FULL";
  if (proc.minimized != 0)
    words += "-";
  return words;
}

std::string dropped_words_warning(const std::string& target, const std::set<std::string>& words) {
  std::string list;
  // The set keeps the words sorted and unique, and they are joined with ", ".
  for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
  return "WARNING: Session words dropped: " + target +
         " starts every job alike, without a session kind, window or wrapper (" + list + ")\n";
}

std::string refusal(const Entry& entry, const std::string& why) {
  return "ERROR: Not exported: " + why + on_line(entry);
}

std::string warning(const Entry& entry, const std::string& what) {
  return "WARNING: " + what + on_line(entry);
}

bool write_export(const std::string& dir, const std::vector<ExportFile>& files,
                  std::string* error) {
  long owner = -1;
  // The directory is made with mode 0755 if needed. owner receives its owner's uid, or stays -1
  // when it is not known.
  if (const platform::FileError e = platform::make_directory(dir, 0755, &owner)) {
    *error = "cannot use the directory " + dir + ": " + e.with_remedy(dir);
    return false;
  }
  // No warning is given for an unknown owner, for uid 0, or for the current user.
  if (owner >= 0 && owner != 0 && owner != static_cast<long>(platform::user_id())) {
    printf(
        "WARNING: %s belongs to another user (uid %ld), who can change the files before they "
        "are installed\n",
        dir.c_str(), owner);
  }
  // Executable files get mode 0755 and the rest 0644. Writing stops at the first failure, and
  // files already written stay.
  for (const ExportFile& f : files) {
    if (const platform::FileError e =
            platform::write_into_directory(dir, f.name, f.text, f.executable ? 0755 : 0644)) {
      *error = "cannot write " + dir + "/" + f.name + ": " + e.reason;
      return false;
    }
  }
  return true;
}

}  // namespace tavo2::check

namespace tavo2::check {

int run_export(const Schedule& schedule, const std::string& path, const Options& options,
               Zone& zone, int64_t now, bool refused_lines) {
  ExportSetting setting;
  setting.zone_name = platform::local_zone_name();
  // Without a zone name the export is refused before anything is exported or written.
  if (setting.zone_name.empty()) {
    const char* tz = platform::get_env("TZ");
    printf(
        "tavo2-check: the local time zone (TZ=%s) has no name in the zone database; set TZ "
        "to one, such as Europe/Berlin\n",
        tz != nullptr ? tz : "");
    return kExitRefused;
  }
  setting.zone = &zone;
  setting.now = now;
  setting.comspec = platform::get_env("COMSPEC");
  setting.schedule_file = path;
  // Any target other than "systemd" goes to the Kubernetes exporter, which also takes the image
  // and guard options.
  const Export result = options.export_target == "systemd"
                            ? export_systemd(schedule, setting)
                            : export_kubernetes(schedule, setting, options.image, options.guard);
  for (const std::string& m : result.messages) fputs(m.c_str(), stdout);
  std::string error;
  // An export with no files writes nothing and does not make the directory.
  if (!result.files.empty() && !write_export(options.export_dir, result.files, &error)) {
    printf("tavo2-check: %s\n", error.c_str());
    return kExitRefused;
  }
  printf("%d %s exported to %s (%zu %s), %d refused, %d guarded\n", result.exported,
         result.exported == 1 ? "entry" : "entries", options.export_dir.c_str(),
         result.files.size(), result.files.size() == 1 ? "file" : "files", result.refused,
         result.guarded);
  // Refused lines in the schedule, or any refused or guarded entry, give kExitRefused even after
  // the files were written.
  return refused_lines || result.refused > 0 || result.guarded > 0 ? kExitRefused : kExitOk;
}

}  // namespace tavo2::check
