/*
 * Parses the tavo2-check command line and runs the chosen mode against a schedule file.
 * parse_options reads each argument through the kOptionRules table (and read_export for --export),
 * recording in Options and in a local Given what was named; check_combination then refuses
 * clashing options, and mode_of picks one mode from the rest. check_main finds the schedule (or a
 * default one), makes the relative names of --export and --runs absolute from the starting
 * directory, and only then enters the schedule's directory. It then hands off to the editor, or
 * reads the schedule, prints its refusals and runs the preview, week grid, status, why, report,
 * export or plain check.
 */
#include "check/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "calendar/calendar.h"
#include "check/edit.h"
#include "check/export.h"
#include "check/preview.h"
#include "check/report.h"
#include "check/runs.h"
#include "check/schedule.h"
#include "check/status.h"
#include "daemon/jobid.h"
#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2::check {

// Printed whole by --help; it is plain text, not built from kOptionRules, so an option added to
// the table or to read_export needs its line added here by hand.
const char kUsage[] =
    "Usage: tavo2-check [FILE] [--next N] [--from \"YYYY-MM-DD HH:MM\"] [--until \"YYYY-MM-DD "
    "HH:MM\"]\n"
    "                   [--line L] [--week] [--verbose] [--help] [--version]\n"
    "       tavo2-check [FILE] --status [--id ID] [--runs RUNS]\n"
    "       tavo2-check [FILE] --why LINE --at \"[YYYY-MM-DD|today|yesterday] HH:MM\"\n"
    "                   [--runs RUNS]\n"
    "       tavo2-check [FILE] --report OUT.html [--from T] [--days N] [--runs RUNS]\n"
    "       tavo2-check --edit [--verbose] [FILE]\n"
    "       tavo2-check [FILE] --export systemd DIR\n"
    "       tavo2-check [FILE] --export kubernetes DIR --image IMAGE [--guard]\n"
    "\n"
    "Reads the schedule file FILE as the tavo2 daemon reads it, without running\n"
    "anything. Without FILE: ./TAVO2.DAT, else the schedule of your service\n"
    "(~/.config/tavo2/TAVO2.DAT; root: /var/lib/tavo2/TAVO2.DAT).\n"
    "\n"
    "  (no option)   print the lines the daemon refuses, warnings about lines that\n"
    "                will never or surprisingly start, and the counts of entries\n"
    "  --next N      list the next N starts, in the order the daemon starts them\n"
    "  --from T      start the list at local time T (default: the next minute)\n"
    "  --until T     end the list at local time T, inclusive\n"
    "  --line L      only the entry on line L\n"
    "  --week        starts per hour for the seven days from today (or --from)\n"
    "  --verbose     also warn about commands that run through the command\n"
    "                interpreter though a program of their name is on PATH, and\n"
    "                name the form each periodic line was read in (tavo2's, cron's),\n"
    "                and show the daemon's queue summary (sessions of each kind)\n"
    "  --status      each entry's last start and result (from the daemon's run\n"
    "                records) and its next start; \"!\" marks a failed last run;\n"
    "                then the last 50 one-shot jobs that started\n"
    "  --id ID       with --status: the one-shot job ID alone\n"
    "  --why LINE    why the entry on LINE did or did not start at --at T (a date\n"
    "                and time, or HH:MM of today or yesterday)\n"
    "  --report OUT  write a page (HTML) with a timeline of the planned starts and\n"
    "                the runs of --days N days (default 7: the last 3 and the next\n"
    "                4, or from --from T), and the same in tables\n"
    "  --runs RUNS   the run records (default: TAVO2.RUNS beside FILE)\n"
    "  --edit        edit FILE in a copy with $VISUAL or $EDITOR; install it whole\n"
    "                when the daemon would refuse no line, keeping one-shot jobs\n"
    "                submitted meanwhile\n"
    "  --export systemd DIR      write a timer and a service for each periodic entry,\n"
    "                and a script of systemd-run calls for the AT entries, into DIR\n"
    "  --export kubernetes DIR   write a CronJob for each periodic entry into DIR,\n"
    "                running in a container of IMAGE (--image); --guard exports\n"
    "                entries with both day fields restricted with a weekday test\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "Exit status: 0 nothing refused (--edit: installed, or no changes made), 1 a line\n"
    "refused or the file unreadable (--edit: the file left as it was; --export: an\n"
    "entry not exported exactly), 2 a bad command line.\n";

namespace {

// Accepts only plain decimal digits, so that a sign, blanks or trailing letters, which strtol
// would take or stop at, are refused. For example "007" gives 7, while "0", "+5" and "5x" give
// false.
bool parse_count(const std::string& text, long max, long* value) {
  // At most nine digits keeps the value at or below 999999999: strtol cannot overflow, and
  // set_line's cast to int keeps it.
  if (text.empty() || text.size() > 9)
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  *value = strtol(text.c_str(), nullptr, 10);
  // Zero is refused, so a count or line of 0 can stand for "not given" in Options.
  return *value >= 1 && *value <= max;
}

// A container image's name as YAML will carry it: valid UTF-8, no blank or control
// character.
bool image_ok(const std::string& image) {
  // The cast matters: where char is signed, every byte of a multibyte UTF-8 character would
  // otherwise be negative and count as a control character. Bytes of 0x80 and up pass here and are
  // left to valid_utf8.
  for (char c : image) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return false;
  }
  // An empty name passes the loop and is refused here.
  return !image.empty() && valid_utf8(image);
}

// floor_div rounds negative times down: -1 gives -60, where truncating division would give 0.
int64_t minute_start(int64_t t) {
  return floor_div(t, 60) * 60;
}

// Makes the schedule file's directory current, as the daemon's start directory
// is, and returns the file's full name.
bool enter_file_directory(const std::string& file, std::string* full, std::string* error) {
  std::string name = file;
  // A relative name is joined to the current directory, so the full name stays correct after the
  // directory changes.
  if (name.empty() || name[0] != '/') {
    const std::string cwd = platform::current_directory();
    if (cwd.empty()) {
      *error = "cannot name the current directory";
      return false;
    }
    // With "/" as the current directory this gives "/x" instead of "//x".
    name = (cwd == "/" ? "" : cwd) + "/" + name;
  }
  const std::size_t slash = name.rfind('/');
  // A slash at position 0 means the file lies in the root directory, as in "/x"; otherwise
  // "/home/a/TAVO2.DAT" gives "/home/a".
  const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
  // A nonzero return is taken as an error number and handed to strerror.
  if (int rc = platform::set_current_dir(dir.c_str()); rc != 0) {
    *error = "cannot enter the directory " + dir + ": " + strerror(rc);
    return false;
  }
  *full = name;
  return true;
}

// `name` as given, relative to `user_dir`, the directory tavo2-check was started
// in: it keeps naming that place once the schedule's directory is entered.
std::string from_user_dir(const std::string& user_dir, const std::string& name) {
  // An empty name stays empty, so check_main can still tell an option that was not given.
  if (name.empty() || name[0] == '/')
    return name;
  return (user_dir == "/" ? "" : user_dir) + "/" + name;
}

}  // namespace

// Picks ./TAVO2.DAT first, then the root user's system path, then $XDG_CONFIG_HOME, then $HOME.
// `which` is set only for the service schedules, so the caller prints a note just for those. For
// uid 1000, no XDG_CONFIG_HOME and HOME=/home/a, the result is /home/a/.config/tavo2/TAVO2.DAT.
std::string default_schedule(bool cwd_has_schedule, unsigned uid, const char* xdg_config_home,
                             const char* home, std::string* which) {
  which->clear();
  if (cwd_has_schedule)
    return "TAVO2.DAT";
  if (uid == 0) {
    *which = "the system service's schedule";
    return "/var/lib/tavo2/TAVO2.DAT";
  }
  *which = "your user service's schedule";
  // A relative XDG_CONFIG_HOME or HOME is passed over, because it would resolve against whatever
  // directory the tool runs in.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::string(xdg_config_home) + "/tavo2/TAVO2.DAT";
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/tavo2/TAVO2.DAT";
  // Neither variable holds an absolute path, so the name falls back to the working directory and
  // no service schedule is announced.
  which->clear();
  return "TAVO2.DAT";
}

// Accepts exactly "YYYY-MM-DD HH:MM". The separators and digits are checked at fixed places before
// sscanf, because %d would also take blanks and signs.
bool parse_civil(const std::string& text, CivilMinute* m) {
  int y, mo, d, h, mi;
  char tail;
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':')
    return false;
  // These are every position of the 16 except the four separators at 4, 7, 10 and 13.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  // The %c catches trailing text. Since the length is already 16, any text that gets here yields a
  // count of 5.
  if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5)
    return false;
  // Hour and minute are bounded here; whether the date exists is left to is_real_date.
  if (!is_real_date(y, mo, d) || h > 23 || mi > 59)
    return false;
  *m = {y, mo, d, h, mi};
  return true;
}

// A full date sets days_back to -1, meaning "as given". "today HH:MM" and a bare "HH:MM" set 0,
// and "yesterday HH:MM" sets 1. check_main then fills in the date from the local clock, since the
// date fields are left 0 here.
bool parse_at_moment(const std::string& text, CivilMinute* m, int* days_back) {
  if (parse_civil(text, m)) {
    *days_back = -1;
    return true;
  }
  std::string clock = text;
  int back = 0;
  if (text.starts_with("today ")) {
    clock = text.substr(6);
  } else if (text.starts_with("yesterday ")) {
    clock = text.substr(10);
    back = 1;
  }
  // The time on a date that surely exists.
  CivilMinute t;
  // The clock must be exactly five characters, so "9:05" is refused. Pinning it to a fixed date
  // lets parse_civil check only the hour and minute; "yesterday 23:59" gives the clock "23:59"
  // with back 1.
  if (clock.size() != 5 || !parse_civil("2000-01-01 " + clock, &t))
    return false;
  *m = {0, 0, 0, t.hour, t.minute};
  *days_back = back;
  return true;
}

namespace {

// What the command line named that Options keeps no field for, or keeps one whose
// default cannot tell "not given".
struct Given {
  // Lets parse_options refuse a second file argument.
  bool file = false;
  bool week = false;
  bool preview = false;  // --next, --from or --until
  bool status = false;
  bool at = false;
  bool edit = false;
  bool report = false;
};

// One option: its name, whether it takes a value (the next argument, or after "="
// in the same one), and what it sets. False, with a message in `*error`, for a bad
// value.
struct OptionRule {
  // Matched as the whole argument, or, for an option with a value, followed by "=".
  const char* name;
  bool takes_value;
  // For an option without a value, `value` is passed empty.
  bool (*apply)(const std::string& value, Options* o, Given* given, std::string* error);
};

bool set_civil(const char* name, const std::string& value, CivilMinute* m, std::string* error) {
  if (parse_civil(value, m))
    return true;
  *error = std::string(name) + " needs a local time in the form YYYY-MM-DD HH:MM: " + value;
  return false;
}

// --from or --until: where the list of starts begins or ends.
bool set_bound(const char* name, const std::string& value, CivilMinute* m, bool* has, Given* given,
               std::string* error) {
  // Setting `preview` makes --from or --until alone select the preview mode. With --week, mode_of
  // still prefers the week grid, which reads o.from.
  if (!set_civil(name, value, m, error))
    return false;
  *has = given->preview = true;
  return true;
}

// Line numbers are 1 to 1000000000, so they fit an int; zero stays "no line given" for --line and
// --why.
bool set_line(const char* name, const std::string& value, int* line, std::string* error) {
  long n;
  if (!parse_count(value, 1000000000, &n)) {
    *error = std::string(name) + " needs a line number: " + value;
    return false;
  }
  *line = static_cast<int>(n);
  return true;
}

// Every option but --export, which takes two arguments (read_export).
const OptionRule kOptionRules[] = {
    {"--help", false,
     [](const std::string&, Options* o, Given*, std::string*) {
       // Setting kHelp or kVersion makes parse_options return at once, before the combination
       // check.
       o->mode = Options::Mode::kHelp;
       return true;
     }},
    {"--version", false,
     [](const std::string&, Options* o, Given*, std::string*) {
       o->mode = Options::Mode::kVersion;
       return true;
     }},
    {"--next", true,
     [](const std::string& value, Options* o, Given* given, std::string* error) {
       long n;
       if (!parse_count(value, 1000000, &n)) {
         *error = "--next needs a count from 1 to 1000000: " + value;
         return false;
       }
       // Nonzero from here on, which is how check_combination and print_preview tell that --next
       // was given.
       o->next = static_cast<std::size_t>(n);
       given->preview = true;
       return true;
     }},
    {"--from", true,
     [](const std::string& value, Options* o, Given* given, std::string* error) {
       return set_bound("--from", value, &o->from, &o->has_from, given, error);
     }},
    {"--until", true,
     [](const std::string& value, Options* o, Given* given, std::string* error) {
       return set_bound("--until", value, &o->until, &o->has_until, given, error);
     }},
    {"--line", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       return set_line("--line", value, &o->line, error);
     }},
    {"--week", false,
     [](const std::string&, Options*, Given* given, std::string*) {
       given->week = true;
       return true;
     }},
    {"--verbose", false,
     [](const std::string&, Options* o, Given*, std::string*) {
       o->verbose = true;
       return true;
     }},
    {"--status", false,
     [](const std::string&, Options*, Given* given, std::string*) {
       given->status = true;
       return true;
     }},
    {"--why", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       return set_line("--why", value, &o->why_line, error);
     }},
    {"--at", true,
     [](const std::string& value, Options* o, Given* given, std::string* error) {
       // Sets o.at_days_back as well; check_main reads it later to date an HH:MM form.
       if (!parse_at_moment(value, &o->at, &o->at_days_back)) {
         *error =
             "--at needs a local time: YYYY-MM-DD HH:MM, HH:MM, today HH:MM or yesterday "
             "HH:MM: " +
             value;
         return false;
       }
       given->at = true;
       return true;
     }},
    {"--id", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       // A zero from parse_job_id is taken as "no id". The text is kept as typed and compared as
       // text in one_job.
       if (parse_job_id(value) == 0) {
         *error = "--id needs a one-shot job's id (six digits): " + value;
         return false;
       }
       o->id = value;
       return true;
     }},
    {"--runs", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       // An empty value is refused because an empty o.runs means "not given" everywhere else.
       if (value.empty()) {
         *error = "--runs needs a file";
         return false;
       }
       o->runs = value;
       return true;
     }},
    {"--report", true,
     [](const std::string& value, Options* o, Given* given, std::string* error) {
       // A trailing slash names a directory, not a page file.
       if (value.empty() || value.back() == '/') {
         *error = "--report needs a file: " + value;
         return false;
       }
       // take_value takes the next argument whatever it is, so "--report --next" would otherwise
       // write a file named "--next".
       if (value[0] == '-') {
         *error =
             "--report needs a file, not an option (./" + value + " for one named so): " + value;
         return false;
       }
       o->report = value;
       given->report = true;
       return true;
     }},
    {"--days", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       long n;
       // kReportMaxDays bounds the span of the page.
       if (!parse_count(value, kReportMaxDays, &n)) {
         *error = "--days needs a count from 1 to " + std::to_string(kReportMaxDays) + ": " + value;
         return false;
       }
       o->days = static_cast<int>(n);
       return true;
     }},
    {"--edit", false,
     [](const std::string&, Options*, Given* given, std::string*) {
       given->edit = true;
       return true;
     }},
    {"--image", true,
     [](const std::string& value, Options* o, Given*, std::string* error) {
       // Stored before the check, but a refusal still ends parse_options with false.
       o->image = value;
       if (!image_ok(value)) {
         *error = "--image needs an image name without blanks or control characters: " + value;
         return false;
       }
       return true;
     }},
    {"--guard", false,
     [](const std::string&, Options* o, Given*, std::string*) {
       o->guard = true;
       return true;
     }},
};

// The rule for `arg`: its name alone, or for an option that takes a value, its
// name and "=" first. Null for any other argument.
const OptionRule* rule_of(const std::string& arg) {
  for (const OptionRule& rule : kOptionRules) {
    // "--next=5" matches by its "--next=" prefix. "--week=1" matches nothing, because --week takes
    // no value, and is then reported as an unknown option.
    if (arg == rule.name || (rule.takes_value && arg.starts_with(std::string(rule.name) + "=")))
      return &rule;
  }
  return nullptr;
}

// The value of the option at `args[*i]`: after its "=", or the next argument
// (then `*i` moves on to it).
bool take_value(const std::vector<std::string>& args, std::size_t* i, std::string* value,
                std::string* error) {
  const std::string& arg = args[*i];
  // Option names hold no "=", so the first one ends the name. "--runs=" gives an empty value,
  // which the option's own rule judges.
  const std::size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    *value = arg.substr(eq + 1);
  } else if (*i + 1 < args.size()) {
    *value = args[++*i];
  } else {
    *error = arg + " needs a value";
    return false;
  }
  return true;
}

// --export TARGET DIR, at `args[*i]`; `*i` moves on to DIR.
bool read_export(const std::vector<std::string>& args, std::size_t* i, Options* o,
                 std::string* error) {
  // Two more arguments must follow: with 3 arguments and --export at 0, indexes 1 and 2 exist.
  if (*i + 2 >= args.size()) {
    *error = "--export needs a target (systemd or kubernetes) and a directory";
    return false;
  }
  // Both are consumed before the target is checked, so `*i` ends on DIR either way.
  o->export_target = args[++*i];
  o->export_dir = args[++*i];
  if (o->export_target != "systemd" && o->export_target != "kubernetes") {
    *error = "--export: no such target (systemd or kubernetes): " + o->export_target;
    return false;
  }
  if (o->export_dir.empty()) {
    *error = "--export needs a directory";
    return false;
  }
  if (o->export_dir[0] == '-') {
    *error = "--export needs a directory, not an option (./" + o->export_dir +
             " for one named so): " + o->export_dir;
    return false;
  }
  return true;
}

// The options that cannot go together, in the order their messages are given.
bool check_combination(const Given& given, const Options& o, std::string* error) {
  // why_line is 0 only when --why was not given, since set_line refuses 0.
  const bool why = o.why_line != 0;
  const bool listing = given.week || given.preview || o.line != 0;
  const bool exporting = !o.export_target.empty();
  const bool kubernetes = o.export_target == "kubernetes";
  // Unlike `listing`, this leaves out --from, which --report takes as the start of its span.
  const bool report_listing = given.week || o.next != 0 || o.has_until || o.line != 0;
  // Tried first so that --edit's message wins over the others. Its mix with --export, which this
  // test does not cover, is caught in the last branch.
  if (given.edit && (listing || given.status || why || given.at || !o.runs.empty() ||
                     given.report || o.days != 0)) {
    *error = "--edit takes no option but --verbose";
  } else if (given.report && (report_listing || given.status || why || given.at || exporting)) {
    *error =
        "--report takes no other mode (--next, --until, --line, --week, --status, --why, "
        "--export)";
  } else if (o.days != 0 && !given.report) {
    *error = "--days goes with --report";
  } else if (why != given.at) {
    *error = "--why LINE and --at TIME go together";
  } else if ((given.status || why) && (listing || (given.status && given.at))) {
    *error = "--status and --why take no other mode (--next, --from, --until, --line, --week)";
  } else if (!o.id.empty() && !given.status) {
    *error = "--id goes with --status";
  } else if (!o.runs.empty() && !given.status && !why && !given.report) {
    *error = "--runs goes with --status, --why or --report";
  } else if (given.week && (o.next != 0 || o.has_until)) {
    *error = "--week shows seven days; it takes no --next or --until";
  } else if (o.has_from && o.has_until && o.until < o.from) {
    *error = "--until lies before --from";
  } else if (exporting && (listing || given.status || why)) {
    *error =
        "--export takes no other mode (--next, --from, --until, --line, --week, --status, --why)";
  } else if ((!o.image.empty() || o.guard) && !kubernetes) {
    *error = "--image and --guard go with --export kubernetes";
  } else if (kubernetes && o.image.empty()) {
    *error = "--export kubernetes needs --image IMAGE";
  } else if (given.edit && exporting) {
    *error = "--edit takes no option but --verbose";
  } else {
    return true;
  }
  return false;
}

// The mode of a command line that check_combination accepts.
Options::Mode mode_of(const Given& given, const Options& o) {
  // Order decides the few mixes check_combination leaves: --week with --from or --line gives
  // kWeek, and --report with --from gives kReport.
  if (given.edit)
    return Options::Mode::kEdit;
  if (given.report)
    return Options::Mode::kReport;
  if (!o.export_target.empty())
    return Options::Mode::kExport;
  if (given.status)
    return Options::Mode::kStatus;
  if (o.why_line != 0)
    return Options::Mode::kWhy;
  if (given.week)
    return Options::Mode::kWeek;
  // --line alone lists the starts of that one entry.
  if (given.preview || o.line != 0)
    return Options::Mode::kPreview;
  return Options::Mode::kCheck;
}

}  // namespace

// The command line: [FILE] and options, in any order; an option's value follows
// it as the next argument or after "=" (--next=5). --help and --version end the
// reading: nothing after them is looked at.
bool parse_options(const std::vector<std::string>& args, Options* o, std::string* error) {
  // Arguments before --help are still checked, so "--next x --help" fails, while "--help --edit
  // --next 5" prints the help text.
  Given given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const OptionRule* rule = rule_of(arg); rule != nullptr) {
      std::string value;
      if (rule->takes_value && !take_value(args, &i, &value, error))
        return false;
      if (!rule->apply(value, o, &given, error))
        return false;
      if (o->mode == Options::Mode::kHelp || o->mode == Options::Mode::kVersion)
        return true;
    } else if (arg == "--export") {
      if (!read_export(args, &i, o, error))
        return false;
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else if (given.file) {
      *error = "only one schedule file: " + arg;
      return false;
    } else {
      o->file = arg;
      given.file = true;
    }
  }
  if (!check_combination(given, *o, error))
    return false;
  // Set only after the combination passed, because mode_of relies on the mixes check_combination
  // has refused.
  o->mode = mode_of(given, *o);
  return true;
}

namespace {

// Gives the console log the box characters and colours the daemon's console has.
void set_up_console(Log* out) {
  bool console_setting_valid = true;
  // The console log gets the same character set and mode choice the daemon's console makes from
  // TAVO2_CONSOLE.
  out->set_console_utf8(platform::console_is_utf8());
  out->set_console_mode(choose_console_mode(
      platform::get_env("TAVO2_CONSOLE"), platform::stdout_is_terminal(), &console_setting_valid));
}

// A TAVO2_DRIVES the daemon would ignore, told in the modes that read commands.
void warn_about_drive_map(Options::Mode mode) {
  const std::string problem = platform::drive_map_problem();
  // Only the check, edit and export modes warn, since only they read commands.
  if (!problem.empty() && (mode == Options::Mode::kCheck || mode == Options::Mode::kEdit ||
                           mode == Options::Mode::kExport)) {
    printf("WARNING: TAVO2_DRIVES: \"%s\" is not LETTER=/DIRECTORY; ignored\n", problem.c_str());
  }
}

// --next, --from, --until, --line: the starts, one a line.
void print_preview(const Schedule& schedule, Zone& zone, const Options& o, int64_t now) {
  PreviewRequest request;
  // Without --from the list starts at the next whole minute: now = 1000 gives 960 + 60 = 1020.
  request.from = o.has_from ? zone.first_instant(o.from) : minute_start(now) + 60;
  if (o.has_until) {
    // --until is inclusive: the instant before the next minute begins, so "10:00" ends at
    // 10:00:59.
    CivilMinute after = minute_at(minute_number(o.until) + 1);
    request.until = zone.first_instant(after) - 1;
  }
  // --next wins; --until alone lists without a count limit; otherwise kDefaultCount.
  request.count = o.next != 0 ? o.next : (o.has_until ? SIZE_MAX : kDefaultCount);
  request.line = o.line;
  // Lines go out in blocks: a year of a large schedule is millions of them.
  std::string block;
  // An "@reboot" entry has no minute: it is said first, with when it starts.
  for (const Entry& e : schedule.entries) {
    // Reboot entries are listed before the timed starts, and --line filters them as well.
    if (e.proc->reboot != 0 && (o.line == 0 || o.line == e.line)) {
      block += "at boot               line " + std::to_string(e.line) + "  " + e.command +
               "  [@reboot: once, at the daemon's first start after the machine starts]\n";
    }
  }
  preview_each(schedule, zone, request, [&](const Start& s) {
    append_start(zone, s, &block);
    block.push_back('\n');
    // Flushed every 64 KiB, so the text of a long span is never held whole.
    if (block.size() >= 65536) {
      fwrite(block.data(), 1, block.size(), stdout);
      block.clear();
    }
    return true;
  });
  // Writes what is left after the last full block.
  fwrite(block.data(), 1, block.size(), stdout);
}

// --week: starts per hour for the seven days from --from or from `now`.
void print_week(const Schedule& schedule, Zone& zone, const Options& o, int64_t now) {
  // Unlike the preview, the grid starts at `now`, not at the next minute.
  const int64_t from = o.has_from ? zone.first_instant(o.from) : now;
  fputs(week_grid(schedule, zone, from, o.line).c_str(), stdout);
}

// The lines of the file `path` as the reader numbers them, without their line
// ends; none when it cannot be read.
std::vector<std::string> lines_of(const std::string& path) {
  std::string text;
  platform::read_file(path, platform::Trust::kChosen, &text);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    // A CR before the LF is dropped, so CRLF files quote the same as LF files.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // A final LF adds no empty line, because pos then reaches the end: "a\n\nb" gives "a", "" and
    // "b".
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// One-shot jobs listed by --status.
constexpr std::size_t kOneShotJobsShown = 50;

// --status --id ID: the job's starts, or the pending entry of that id, or that
// there is none (exit 1).
int one_job(const Schedule& schedule, const std::vector<RunRecord>& records, const std::string& id,
            int exit_code) {
  // Started records are shown first; only when there are none is a still pending one-shot entry
  // looked for.
  const std::string started = one_shot_jobs(records, id, SIZE_MAX);
  if (!started.empty()) {
    fputs(started.c_str(), stdout);
    return exit_code;
  }
  for (const Entry& e : schedule.entries) {
    CivilMinute due;
    // Ids are compared as text, in the form job_id_text gives them.
    if (e.at && job_id_text(line_job_id(e.proc->origline)) == id) {
      printf("Job %s has not started: line %d, %s\n", id.c_str(), e.line,
             at_minute(*e.proc, &due) ? ("due " + minute_text(due)).c_str() : "never due");
      return exit_code;
    }
  }
  printf("tavo2-check: no record of job %s, and no one-shot entry has that id\n", id.c_str());
  // Refused whatever the check found, because the asked-for job is nowhere.
  return kExitRefused;
}

// --status and --why: the run records read, then the table or the answer.
// `exit_code` is the check's, returned unless --runs names a file that cannot be
// read.
int status_or_why(const Schedule& schedule, const std::string& path, const Options& o, Zone& zone,
                  int64_t now, int exit_code) {
  // The run records lie beside the log, which the daemon keeps beside its
  // schedule unless -l names another place.
  const std::string runs_file =
      !o.runs.empty() ? o.runs : path.substr(0, path.rfind('/') + 1) + "TAVO2.RUNS";
  std::vector<RunRecord> records;
  int bad = 0;
  std::string runs_error, older_error;
  const bool have_runs = read_runs(runs_file, &records, &bad, &runs_error, &older_error);
  if (!older_error.empty())
    printf("WARNING: The older run records are not read: %s\n", older_error.c_str());
  // Missing records are reported for --status, or when --runs named the file; a --why without
  // --runs goes on without records.
  if (!have_runs && (o.mode == Options::Mode::kStatus || !o.runs.empty())) {
    printf("tavo2-check: no run records: %s (the daemon writes them with -l)\n",
           runs_error.c_str());
    // Only a file named by --runs turns a missing record file into exit 1.
    if (!o.runs.empty())
      return kExitRefused;
  }
  if (bad > 0)
    printf("WARNING: %d lines of %s are no run record; they are passed over\n", bad,
           runs_file.c_str());
  // --id prints that one job instead of the table.
  if (o.mode == Options::Mode::kStatus && !o.id.empty())
    return one_job(schedule, records, o.id, exit_code);
  if (o.mode == Options::Mode::kStatus) {
    fputs(status_table(schedule, zone, records, now).c_str(), stdout);
    const std::string started = one_shot_jobs(records, "", kOneShotJobsShown);
    if (!started.empty())
      printf("\n%s", started.c_str());
  } else {
    // An entry with CRON_TZ is asked about in its zone's time.
    const Entry* e = schedule.on_line(o.why_line);
    const EntrySettings& settings =
        e != nullptr && !e->at ? settings_of(*e->proc) : kDefaultSettings;
    std::optional<Zone> own;
    if (settings.zone != nullptr) {
      const ZoneRules* rules = &settings.zone->rules;
      // The entry's own zone works out offsets from its zone rules through the pointer captured
      // here.
      own.emplace([rules](int64_t t) { return rules->offset(t); });
    }
    // The schedule file is read again by lines so that why() can quote them by number.
    fputs(why(schedule, lines_of(path), own ? *own : zone, have_runs ? &records : nullptr,
              o.why_line, o.at, now)
              .c_str(),
          stdout);
  }
  return exit_code;
}

// --report: the page, put in the place of OUT (a relative name from `user_dir`)
// whole, as a file only the user may read: it shows the schedule's commands.
// A symbolic link at OUT is replaced, never followed.
int write_report(const Schedule& schedule, const std::string& path, const Options& o, Zone& zone,
                 int64_t now, const std::string& user_dir, int exit_code) {
  const std::string runs_file =
      !o.runs.empty() ? o.runs : path.substr(0, path.rfind('/') + 1) + "TAVO2.RUNS";
  std::vector<RunRecord> records;
  int bad = 0;
  std::string runs_error, older_error;
  ReportRequest request;
  request.name = o.file;
  // Each note below replaces the last, so with both older-record trouble and bad lines, only the
  // bad-lines note reaches the page.
  const bool have_runs = read_runs(runs_file, &records, &bad, &runs_error, &older_error);
  if (!older_error.empty()) {
    printf("WARNING: The older run records are not read: %s\n", older_error.c_str());
    request.runs_note = "The older run records are not read: " + older_error + ".";
  }
  if (!have_runs) {
    printf("tavo2-check: no run records: %s (the daemon writes them with -l)\n",
           runs_error.c_str());
    if (!o.runs.empty())
      return kExitRefused;
    request.have_runs = false;
    request.runs_note = "No run records: " + runs_error + " (the daemon writes them with -l).";
  }
  if (bad > 0) {
    printf("WARNING: %d lines of %s are no run record; they are passed over\n", bad,
           runs_file.c_str());
    request.runs_note = std::to_string(bad) + " lines of " + runs_file +
                        " are no run record; they are passed over.";
  }
  // The span starts from --from or from now, and runs --days days or kReportDays.
  set_report_span(zone, now, o.has_from ? &o.from : nullptr, o.days != 0 ? o.days : kReportDays,
                  &request);
  const std::string page = report_page(schedule, zone, records, request);
  // check_main hands in "/" for an unknown starting directory, so a relative OUT always gets a
  // directory part.
  const std::string out = o.report[0] == '/' ? o.report : user_dir + "/" + o.report;
  const std::size_t slash = out.rfind('/');
  const std::string dir = slash == 0 ? "/" : out.substr(0, slash);
  if (const platform::FileError e =
          platform::write_into_directory(dir, out.substr(slash + 1), page, 0600)) {
    printf("tavo2-check: cannot write %s: %s\n", o.report.c_str(), e.with_remedy(dir).c_str());
    return kExitRefused;
  }
  // The span actually written, as local minutes.
  printf("Wrote %s: %s to %s\n", o.report.c_str(), minute_text(zone.local(request.from)).c_str(),
         minute_text(zone.local(request.until)).c_str());
  return exit_code;
}

}  // namespace

int check_main(int argc, char** argv) {
  Options o;
  std::string error;
  // argv[0], the program's name, is skipped.
  if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), &o, &error)) {
    // Command-line faults go to the error output with kExitUsage, before any file is touched.
    fprintf(stderr, "tavo2-check: %s\n%s", error.c_str(), "Try: tavo2-check --help\n");
    return kExitUsage;
  }
  if (o.mode == Options::Mode::kHelp) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.mode == Options::Mode::kVersion) {
    printf("tavo2-check %s\n", TAVO2_VERSION);
    return kExitOk;
  }
  Log out;  // the console only: no log file; its box characters as the daemon's
  set_up_console(&out);
  warn_about_drive_map(o.mode);

  // With no FILE argument, or an empty one, the default is looked up.
  if (o.file.empty()) {
    std::string which;
    o.file =
        default_schedule(platform::file_exists("TAVO2.DAT"), platform::user_id(),
                         platform::get_env("XDG_CONFIG_HOME"), platform::get_env("HOME"), &which);
    // On the error output: the output itself stays what scripts read.
    if (!which.empty())
      fprintf(stderr, "tavo2-check: no ./TAVO2.DAT; %s, %s\n", which.c_str(), o.file.c_str());
  }
  // The editor runs where the user is; the check, in the file's directory.
  const std::string user_dir = platform::current_directory();
  // Made absolute now, since entering the schedule's directory below would change what a relative
  // name points at. --report is joined with user_dir later, in write_report.
  for (std::string* name : {&o.export_dir, &o.runs}) {
    // A relative name is refused only when the current directory cannot be named; absolute names
    // go through.
    if (user_dir.empty() && !name->empty() && (*name)[0] != '/') {
      printf("tavo2-check: cannot name the current directory, in which %s is\n", name->c_str());
      return kExitRefused;
    }
    *name = from_user_dir(user_dir, *name);
  }
  std::string path;
  // From here on the current directory is the schedule's, as it is for the daemon.
  if (!enter_file_directory(o.file, &path, &error)) {
    printf("tavo2-check: %s\n", error.c_str());
    return kExitRefused;
  }
  if (o.mode == Options::Mode::kEdit)
    return edit_main({path, o.file, o.verbose}, user_dir.empty() ? "/" : user_dir, out);
  Schedule schedule;
  if (!read_schedule_file(path, &schedule, &error, o.file)) {
    printf("tavo2-check: %s\n", error.c_str());
    return kExitRefused;
  }
  // Refusals are printed first in every mode below; they set exit 1 but do not stop the mode.
  for (const std::string& refusal : schedule.refusals) fputs(refusal.c_str(), stdout);
  const int exit_code = schedule.refusals.empty() ? kExitOk : kExitRefused;

  Zone zone(platform::utc_offset);
  // Milliseconds floored to seconds, so a time before 1970 still rounds down.
  const int64_t now = floor_div(platform::utc_now_ms(), 1000);
  // Checked after reading, since only the schedule knows which lines hold entries.
  if (o.line != 0 && schedule.on_line(o.line) == nullptr) {
    fprintf(stderr, "tavo2-check: line %d holds no entry\n", o.line);
    return kExitUsage;
  }
  if (o.at_days_back >= 0) {
    // --at HH:MM: of today, or of yesterday, by the local clock.
    const CivilMinute today = zone.local(now);
    // Local midnight of today minus 1440 minutes for each day back; with today 2024-03-01,
    // "yesterday" gives 2024-02-29, and the clock from --at is then put on that day.
    const CivilMinute day = minute_at(minute_number({today.year, today.month, today.day, 0, 0}) -
                                      o.at_days_back * 1440);
    o.at = {day.year, day.month, day.day, o.at.hour, o.at.minute};
  }
  switch (o.mode) {
    case Options::Mode::kCheck:
      print_check_report(schedule, zone, now, o.verbose, out);
      return exit_code;
    case Options::Mode::kPreview:
      // on_line is not null here, because the --line check above returned for a line without an
      // entry.
      if (o.verbose && o.line != 0 && !schedule.on_line(o.line)->at)
        print_entry_form(*schedule.on_line(o.line));
      print_preview(schedule, zone, o, now);
      return exit_code;
    case Options::Mode::kExport:
      // The export is told whether the check refused a line.
      return run_export(schedule, path, o, zone, now, exit_code != kExitOk);
    case Options::Mode::kStatus:
    case Options::Mode::kWhy:
      return status_or_why(schedule, path, o, zone, now, exit_code);
    case Options::Mode::kWeek:
      print_week(schedule, zone, o, now);
      return exit_code;
    case Options::Mode::kReport:
      return write_report(schedule, path, o, zone, now, user_dir.empty() ? "/" : user_dir,
                          exit_code);
    // Help and version returned earlier and the editor before reading, so they land here with the
    // check's exit code.
    default:
      return exit_code;
  }
}

}  // namespace tavo2::check
