#include "check/export_systemd.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/settings.h"

namespace tavo2::check {
namespace {

std::string two_digits(int v) {
  char text[16];
  snprintf(text, sizeof text, "%02d", v);
  return text;
}

std::string weekday_name(int d) {
  return kWeekdayNames[d];
}

// Doubles every `c` in `text`.
std::string doubled(const std::string& text, char c) {
  std::string out;
  for (char x : text) {
    out += x;
    if (x == c)
      out += c;
  }
  return out;
}

// Why the unit file cannot hold `path` as the program or the working directory
// exactly, or null. The program's name takes no quotes, backslashes or control
// characters; a value must not end in blanks (cut off) or a backslash (it would
// join the next line).
const char* unit_path_problem(const std::string& path, bool program) {
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return "a control character";
    if (program && (c == '"' || c == '\'' || c == '\\'))
      return "a quote or a backslash in the program's name";
  }
  if (!path.empty() && (path.back() == ' ' || path.back() == '\\'))
    return "a blank or a backslash at its end";
  return nullptr;
}

// A one-line description: the command as written, without control characters and
// without a backslash at the end (which would join the next line); in a unit file
// a "%" doubled.
std::string description(const Entry& entry, bool unit_file) {
  std::string text =
      comment_text("tavo2 line " + std::to_string(entry.line) + ": " + entry.command);
  if (unit_file)
    text = doubled(text, '%');
  while (!text.empty() && (text.back() == '\\' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string header(const Entry& entry, const ExportSetting& setting,
                   const std::vector<std::string>& notes) {
  std::string text = "# Exported by tavo2-check from line " + std::to_string(entry.line) + " of " +
                     comment_text(setting.schedule_file) + ":\n#   " +
                     comment_text(entry.proc->origline) + "\n";
  for (const std::string& note : notes) text += "# " + note + "\n";
  return text;
}

// A variable's name as systemd takes it: letters, digits and "_", not first a
// digit.
bool unit_variable_name(const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == 0 || eq == std::string::npos || (assignment[0] >= '0' && assignment[0] <= '9'))
    return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = assignment[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// `text` for a unit file's value that is read with C escapes: a backslash or a
// double quote behind a backslash, "%" doubled, a line feed as \n, other control
// characters as \xNN, and with `edges` a blank or tab at either end (which the
// unit file would cut off) as \xNN too.
std::string c_escaped(const std::string& text, bool edges) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    const bool edge = edges && (i == 0 || i + 1 == text.size());
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t' && !edge) {
      out += c;
    } else if (u < 0x20 || u == 0x7f || (edge && (c == ' ' || c == '\t'))) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The standard input `input` (ending in a line feed) as StandardInputText=
// lines: each adds its text and a line feed. An empty one would empty the input
// instead, so a line feed with no text before it goes into the next line's text
// as "\n" (or the last line's, at the end). A single line feed, which no such
// line gives, goes as base64 in StandardInputData=.
std::string standard_input(const std::string& input) {
  if (input == "\n")
    return "StandardInputData=Cg==\n";
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : input) {
    if (c == '\n' && !piece.empty()) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (pieces.empty())  // no text at all (the reader ends every input in a line feed)
    pieces.push_back(piece);
  else if (!piece.empty())  // a line feed after the last line's own
    pieces.back() += piece;
  std::string lines;
  for (const std::string& p : pieces) lines += "StandardInputText=" + c_escaped(p, true) + "\n";
  return lines;
}

// `seconds` as a systemd time span: "45s", "30min", "1h 30min", "2d 1h".
std::string time_span(uint32_t seconds) {
  static constexpr struct {
    uint32_t size;
    const char* unit;
  } kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  std::string out;
  for (const auto& u : kUnits) {
    if (seconds >= u.size || (out.empty() && u.size == 1)) {
      out += (out.empty() ? "" : " ") + std::to_string(seconds / u.size) + u.unit;
      seconds %= u.size;
    }
  }
  return out;
}

// The service's ExecStart= value.
std::string exec_start(const JobCommand& command) {
  std::string line;
  const std::string path = doubled(command.program, '%');
  // The program's name is no environment variable's place: "@" with argv[0] when
  // argv[0] differs from it or holds a "$".
  const bool separate =
      command.argv[0] != command.program || command.program.find('$') != std::string::npos;
  std::string first = separate ? "@" : "";
  first += path;
  const bool plain = first.find(' ') == std::string::npos;
  if (plain) {
    line = first;
  } else {
    line = '"';
    line += first;
    line += '"';
  }
  for (std::size_t i = separate ? 0 : 1; i < command.argv.size(); ++i) {
    line += ' ';
    line += unit_word(command.argv[i]);
  }
  return line;
}

}  // namespace

std::vector<std::string> on_calendars(const TimeMask& mask, const std::string& zone_name) {
  constexpr uint32_t kAllDays = 0xfffffffe;
  constexpr uint8_t kAllWeekdays = 0x7f;
  if (!mask.either_day)
    return {on_calendar(mask, zone_name)};
  TimeMask days = mask, weekdays = mask;
  days.dow = kAllWeekdays;
  weekdays.days = kAllDays;
  days.either_day = weekdays.either_day = false;
  if ((mask.days & kAllDays) == kAllDays || (mask.dow & kAllWeekdays) == kAllWeekdays) {
    days.days = kAllDays;  // either field allows every day
    return {on_calendar(days, zone_name)};
  }
  // The days of the month alone when they fall in an allowed month.
  if (never_matches(days) != nullptr)
    return {on_calendar(weekdays, zone_name)};
  return {on_calendar(days, zone_name), on_calendar(weekdays, zone_name)};
}

std::string on_calendar(const TimeMask& mask, const std::string& zone_name) {
  const std::string weekdays = value_list(mask.dow, 0, 6, "..", weekday_name);
  return (weekdays == "*" ? "" : weekdays + " ") + "*-" +
         value_list(mask.months, 1, 12, "..", two_digits) + "-" +
         value_list(mask.days, 1, 31, "..", two_digits) + " " +
         value_list(mask.hours, 0, 23, "..", two_digits) + ":" +
         value_list(mask.minutes, 0, 59, "..", two_digits) + ":00 " + zone_name;
}

std::string unit_word(const std::string& word) {
  const std::string text = doubled(doubled(word, '$'), '%');
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      strchr("_./:,+=@-$%", c) != nullptr;
    plain = plain && safe;
  }
  if (plain)
    return text;
  std::string quoted = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      quoted += hex;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Export export_systemd(const Schedule& schedule, const ExportSetting& setting) {
  Export out;
  std::set<std::string> dropped;  // session words
  std::string script;
  for (const Entry& entry : schedule.entries) {
    const PROCESS& proc = *entry.proc;
    std::string why;
    JobCommand command;
    CivilMinute moment;
    bool form_ok = false;
    if (!entry.at) {
      // An "@reboot" entry has no minute: its timer elapses once after each boot.
      const char* never = proc.reboot != 0 ? nullptr : never_matches(time_mask(proc));
      if (never != nullptr)
        why = std::string("it never starts: ") + never;
    } else if (!at_minute(proc, &moment, &form_ok)) {
      why = form_ok ? "its moment does not exist"
                    : "its date and time are not in the form MM.DD.YYY HH:MM, so it never starts";
    } else {
      PreviewRequest request;
      request.from = setting.now - setting.now % 60;
      request.count = 1;
      Schedule alone;
      alone.entries.push_back(entry);
      int64_t instants[2];
      if (preview(alone, *setting.zone, request).empty()) {
        why = setting.zone->instants(moment, instants) > 0
                  ? "its moment has passed"
                  : "the clock skips its moment, and the daemon does not make it up";
      }
    }
    if (why.empty())
      job_command(entry, setting.comspec, &command, &why);
    if (why.empty()) {
      for (const bool program : {true, false}) {
        const std::string& path = program ? command.program : command.dir;
        if (const char* problem = unit_path_problem(path, program)) {
          why = std::string("systemd cannot name ") +
                (program ? "the program " : "the directory ") + comment_text(path) + ": " + problem;
          break;
        }
      }
      for (const std::string& v : command.env) {
        if (why.empty() && !unit_variable_name(v)) {
          why = "systemd cannot pass the variable " + comment_text(v.substr(0, v.find('='))) +
                ": a name of letters, digits and _, not beginning with a digit";
        }
      }
    }
    if (!why.empty()) {
      out.messages.push_back(refusal(entry, why));
      ++out.refused;
      continue;
    }
    std::unique_ptr<Zone> own_zone;
    const ExportSetting here = entry.at ? setting : entry_setting(entry, setting, &own_zone);
    const std::vector<std::string> notes = clock_notes(entry, here, Target::kSystemd);
    for (const std::string& note : notes) out.messages.push_back(warning(entry, note));
    if (proc.cron == 0)
      dropped.insert(session_words(proc));
    ++out.exported;
    const std::string name = export_name(entry);

    if (entry.at) {
      char when[64];
      snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:00 ", moment.year, moment.month,
               moment.day, moment.hour, moment.minute);
      // systemd-run hands the words on as they are; the service manager still
      // replaces "$$" by "$" when it starts the command.
      script += "\n" + header(entry, setting, notes);
      script += "systemd-run \"$@\" --unit=" + shell_word(name) +
                " --description=" + shell_word(description(entry, false)) +
                " --on-calendar=" + shell_word(when + setting.zone_name) +
                " --timer-property=AccuracySec=1s --property=Type=exec --working-directory=" +
                shell_word(command.dir) + " --";
      script += " " + shell_word(doubled(command.program, '$'));
      for (std::size_t i = 1; i < command.argv.size(); ++i)
        script += " " + shell_word(doubled(command.argv[i], '$'));
      script += " || status=1\n";
      continue;
    }

    const EntrySettings& settings = settings_of(proc);
    const std::string head = header(entry, setting, notes);
    std::string timer = head + "[Unit]\nDescription=" + description(entry, true) + "\n\n[Timer]\n";
    if (proc.reboot != 0) {
      // Once after each boot; a timer started later than that elapses at once,
      // as the daemon's first start after a boot starts the entry.
      timer += "OnBootSec=0\n";
    } else {
      for (const std::string& c : on_calendars(time_mask(proc), here.zone_name))
        timer += "OnCalendar=" + c + "\n";
    }
    timer += "AccuracySec=1s\n";
    if (settings.random_delay_min != 0)
      timer += "RandomizedDelaySec=" + time_span(settings.random_delay_min * 60) + "\n";
    if (settings.catch_up && proc.reboot == 0)
      timer += "Persistent=true\n";
    out.files.push_back({name + ".timer", timer + "\n[Install]\nWantedBy=timers.target\n"});

    std::string service = head + "# Started by " + name + ".timer, as the user of the service " +
                          "manager that loads it.\n";
    if (settings.overlap == Overlap::kSkip) {
      service += "# TAVO2_OVERLAP=skip: the timer never starts the service while it still runs.\n";
    }
    service += "[Unit]\nDescription=" + description(entry, true) +
               "\n\n[Service]\nType=exec\nWorkingDirectory=" + doubled(command.dir, '%') + "\n";
    for (const std::string& v : command.env)
      service += "Environment=\"" + c_escaped(v, false) + "\"\n";
    service += "ExecStart=" + exec_start(command) + "\n";
    if (!command.input.empty())
      service += standard_input(command.input);
    if (settings.timeout_s != 0) {
      // Ended as the daemon ends it: SIGTERM, and SIGKILL 10 s later.
      service += "RuntimeMaxSec=" + time_span(settings.timeout_s) + "\nTimeoutStopSec=10s\n";
    }
    out.files.push_back({name + ".service", service});
  }
  if (!script.empty()) {
    out.files.push_back(
        {kOneShotScript,
         "#!/bin/sh\n# One-shot jobs exported by tavo2-check from " +
             comment_text(setting.schedule_file) +
             ".\n# Each line asks systemd to start one job once; arguments to this script\n"
             "# (such as --user) go to every systemd-run.\nstatus=0\n" +
             script + "exit $status\n",
         true});
  }
  if (!dropped.empty())
    out.messages.push_back(dropped_words_warning("systemd", dropped));
  return out;
}

}  // namespace tavo2::check
