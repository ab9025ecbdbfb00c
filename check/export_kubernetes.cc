#include "check/export_kubernetes.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>

#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/settings.h"

namespace tavo2::check {
namespace {

std::string number(int v) {
  return std::to_string(v);
}

std::string weekday_name(int d) {
  return kWeekdayNames[d];
}

// A word of a container's command as Kubernetes reads it: it replaces "$(NAME)"
// by the variable's value and "$$" by "$", so every "$" is doubled.
std::string command_word(const std::string& word) {
  std::string out;
  for (char c : word) {
    out += c;
    if (c == '$')
      out += '$';
  }
  return out;
}

// A variable's name as Kubernetes takes it in a container's env: letters,
// digits, "_", "-" and ".", not first a digit.
bool variable_name(const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == 0 || eq == std::string::npos || (assignment[0] >= '0' && assignment[0] <= '9'))
    return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = assignment[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  }
  return true;
}

// `text` with each "@KEY@" of `fills` replaced by its value, in one pass: a value
// is never read again for keys.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> fills) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t at = text.find('@', p);
    if (at == std::string_view::npos) {
      out.append(text.substr(p));
      break;
    }
    out.append(text.substr(p, at - p));
    p = at + 1;
    for (const auto& [key, value] : fills) {
      if (text.substr(at).starts_with(key)) {
        out.append(value);
        p = at + key.size();
        break;
      }
    }
    if (p == at + 1)
      out.push_back('@');
  }
  return out;
}

// `text` as an indented YAML literal block, each line `indent` blanks in.
std::string yaml_block(const std::string& text, int indent) {
  std::string out = "|\n";
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t end = text.find('\n', p);
    if (end == std::string::npos)
      end = text.size();
    out += std::string(static_cast<std::size_t>(indent), ' ') + text.substr(p, end - p) + "\n";
    p = end + 1;
  }
  return out;
}

// A CronJob; @STARTING@, @DEADLINE@, @GRACE@, @DOLLARS@, @COMMAND@ and @ENV@ are
// whole lines.
constexpr char kCronJob[] =
    "apiVersion: batch/v1\n"
    "kind: CronJob\n"
    "metadata:\n"
    "  name: @NAME@\n"
    "spec:\n"
    "  schedule: @SCHEDULE@\n"
    "  timeZone: @ZONE@\n"
    "  concurrencyPolicy: @CONCURRENCY@\n"
    "@STARTING@"
    "  jobTemplate:\n"
    "    spec:\n"
    "      backoffLimit: 0\n"
    "@DEADLINE@"
    "      template:\n"
    "        spec:\n"
    "          restartPolicy: Never\n"
    "@GRACE@"
    "          containers:\n"
    "            - name: job\n"
    "              image: @IMAGE@\n"
    "              workingDir: @DIR@\n"
    "@DOLLARS@"
    "              command:\n"
    "@COMMAND@"
    "@ENV@";

}  // namespace

std::string cron_schedule(const TimeMask& mask, bool any_weekday) {
  return value_list(mask.minutes, 0, 59, "-", number) + " " +
         value_list(mask.hours, 0, 23, "-", number) + " " +
         value_list(mask.days, 1, 31, "-", number) + " " +
         value_list(mask.months, 1, 12, "-", number) + " " +
         (any_weekday ? "*" : value_list(mask.dow, 0, 6, "-", number));
}

std::string yaml_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[16];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A sequence of two or three bytes may stand for a character that YAML
      // does not print as it stands (C1 controls, line and paragraph separators,
      // the byte order mark): escaped.
      std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      uint32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
      for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
        cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
        snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
        out += escape;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    }
  }
  return out + "\"";
}

std::string weekday_guard(const std::string& name, const std::string& zone_name, uint8_t dow) {
  // The Job's name ends in the scheduled minute, counted from 1970 in UTC.
  static constexpr char kScript[] =
      "t=$(date +%s)\n"
      "case ${TAVO2_JOB_NAME-} in\n"
      "  @NAME@-[0-9]*)\n"
      "    m=${TAVO2_JOB_NAME#@NAME@-}\n"
      "    case $m in *[!0-9]*) ;; *) t=$((m * 60)) ;; esac ;;\n"
      "esac\n"
      "if [ ! -f @ZONE_FILE@ ]; then\n"
      "  echo \"tavo2 guard: no zone data for @ZONE_NAME@ in this image\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "d=$(TZ=@ZONE@ date -d \"@$t\" +%w) || exit 1\n"
      "case $d in @DAYS@) exec \"$@\" ;; esac\n";
  std::string days;
  for (int d = 0; d < 7; ++d) {
    if (dow >> d & 1) {
      if (!days.empty())
        days += '|';
      days += std::to_string(d);
    }
  }
  // The CronJob's name and the zone's name hold no character the shell reads.
  return fill(kScript, {{"@NAME@", name},
                        {"@ZONE_FILE@", shell_word("/usr/share/zoneinfo/" + zone_name)},
                        {"@ZONE_NAME@", zone_name},
                        {"@ZONE@", shell_word(zone_name)},
                        {"@DAYS@", days}});
}

Export export_kubernetes(const Schedule& schedule, const ExportSetting& setting,
                         const std::string& image, bool guard) {
  Export out;
  std::set<std::string> dropped;  // session words
  for (const Entry& entry : schedule.entries) {
    const PROCESS& proc = *entry.proc;
    if (entry.at) {
      out.messages.push_back(refusal(entry, "a one-shot entry: a CronJob has no single start"));
      ++out.refused;
      continue;
    }
    TimeMask mask = time_mask(proc);
    constexpr uint32_t kAllDays = 0xfffffffe;
    constexpr uint8_t kAllWeekdays = 0x7f;
    const bool all_days = (mask.days & kAllDays) == kAllDays;
    const bool all_weekdays = (mask.dow & kAllWeekdays) == kAllWeekdays;
    if (mask.either_day && (all_days || all_weekdays)) {
      // Either field allows every day: so does the schedule, with both "*".
      mask.days = kAllDays;
      mask.dow = kAllWeekdays;
    }
    // A CronJob, like cron, starts on a day that either field allows when both are
    // written as values, as cron_schedule() writes them; the daemon needs both,
    // also on a line in cron's form whose day field is written "*" with a step.
    const bool both_days = !mask.either_day && !all_days && !all_weekdays;
    std::string why;
    JobCommand command;
    if (proc.reboot != 0) {
      why = "an @reboot entry: a CronJob has no start at a boot";
    } else if (const char* never = never_matches(mask)) {
      why = std::string("it never starts: ") + never;
    } else if (both_days && !guard) {
      why = (proc.cron != 0
                 ? "a day field is written \"*\" with a step (" + time_fields(proc.origline) +
                       "): the daemon, as cron, starts only on a day that both day "
                       "fields allow, a CronJob on a day that either allows"
                 : "both day fields are restricted (" + time_fields(proc.origline) +
                       "): a CronJob starts on a day that either allows, the daemon "
                       "only on a day that both allow") +
            " (--guard exports it with a weekday test in its command)";
    } else if (proc.cron != 0 && proc.opts[0] != '\0') {
      why = "a CronJob has no standard input for the text after \"%\" in its command";
    } else if (job_command(entry, setting.comspec, &command, &why)) {
      for (const std::string& v : command.env) {
        if (!variable_name(v)) {
          why = "Kubernetes cannot pass the variable " + comment_text(v.substr(0, v.find('='))) +
                ": a name of letters, digits, \"_\", \"-\" and \".\", not beginning with a "
                "digit";
          break;
        }
      }
    }
    if (!why.empty()) {
      out.messages.push_back(refusal(entry, why));
      ++out.refused;
      continue;
    }
    const std::string name = export_name(entry);
    std::unique_ptr<Zone> own_zone;
    const ExportSetting here = entry_setting(entry, setting, &own_zone);
    const EntrySettings& settings = settings_of(proc);
    std::vector<std::string> notes = clock_notes(entry, here, Target::kKubernetes);
    if (settings.random_delay_min != 0) {
      notes.push_back("RANDOM_DELAY=" + std::to_string(settings.random_delay_min) +
                      " is not carried: a CronJob has no random delay, and starts the job at its "
                      "minute");
    }
    if (both_days) {
      ++out.guarded;
      notes.insert(notes.begin(),
                   "Guarded: the schedule starts on the days of the month alone; a test in the "
                   "command runs the job only on " +
                       value_list(mask.dow, 0, 6, "..", weekday_name) + " in " + here.zone_name +
                       ", from the image's date and zone data");
    }
    for (const std::string& note : notes) out.messages.push_back(warning(entry, note));
    if (proc.cron == 0)
      dropped.insert(session_words(proc));
    ++out.exported;

    std::string text = "# Exported by tavo2-check from line " + std::to_string(entry.line) +
                       " of " + comment_text(setting.schedule_file) + ":\n#   " +
                       comment_text(proc.origline) + "\n";
    for (const std::string& note : notes) text += "# " + note + "\n";
    // The words of the command, behind the guard when there is one.
    const std::string item = "                - ";
    std::string words;
    if (both_days) {
      words += item + "\"/bin/sh\"\n" + item + "\"-c\"\n" + item +
               yaml_block(command_word(weekday_guard(name, here.zone_name, mask.dow)), 18) + item +
               yaml_string("tavo2-guard") + "\n";
    }
    words += item + yaml_string(command_word(command.program)) + "\n";
    for (std::size_t i = 1; i < command.argv.size(); ++i)
      words += item + yaml_string(command_word(command.argv[i])) + "\n";
    static constexpr char kJobName[] =
        "                - name: TAVO2_JOB_NAME\n"
        "                  valueFrom:\n"
        "                    fieldRef:\n"
        "                      fieldPath: \"metadata.labels['batch.kubernetes.io/job-name']\"\n";
    std::string env;
    for (const std::string& v : command.env) {
      const std::size_t eq = v.find('=');
      env += "                - name: " + yaml_string(v.substr(0, eq)) +
             "\n                  value: " + yaml_string(command_word(v.substr(eq + 1))) + "\n";
    }
    if (both_days)
      env += kJobName;
    if (!env.empty())
      env = "              env:\n" + env;
    const bool env_dollars = env.find("$$") != std::string::npos;
    const char* dollars =
        env_dollars ? "              # Kubernetes reads \"$$\" in a command and a variable's value "
                      "as \"$\".\n"
        : words.find("$$") != std::string::npos
            ? "              # Kubernetes reads \"$$\" in a command as \"$\".\n"
            : "";
    // The controller makes up the last start it missed (it was down, or the
    // CronJob suspended) when nothing bounds how late a start may be: that is
    // catch-up; without it, a start later than a minute is dropped, as the daemon
    // makes up no minute that passed while it was not running.
    const std::string starting =
        settings.catch_up ? "  # TAVO2_CATCH_UP=yes: the controller makes up the last start it "
                            "missed, once.\n"
                          : "  startingDeadlineSeconds: 60\n";
    // A run still going after the timeout is ended as the daemon ends it: SIGTERM,
    // and SIGKILL 10 s later.
    const std::string deadline =
        settings.timeout_s == 0
            ? ""
            : "      activeDeadlineSeconds: " + std::to_string(settings.timeout_s) + "\n";
    const char* grace =
        settings.timeout_s == 0 ? "" : "          terminationGracePeriodSeconds: 10\n";
    text +=
        fill(kCronJob, {{"@NAME@", name},
                        {"@SCHEDULE@", yaml_string(cron_schedule(mask, both_days))},
                        {"@ZONE@", yaml_string(here.zone_name)},
                        {"@CONCURRENCY@", settings.overlap == Overlap::kSkip ? "Forbid" : "Allow"},
                        {"@STARTING@", starting},
                        {"@DEADLINE@", deadline},
                        {"@GRACE@", grace},
                        {"@IMAGE@", yaml_string(image)},
                        {"@DIR@", yaml_string(command.dir)},
                        {"@DOLLARS@", dollars},
                        {"@COMMAND@", words},
                        {"@ENV@", env}});
    out.files.push_back({name + ".yaml", text});
  }
  if (!dropped.empty())
    out.messages.push_back(dropped_words_warning("a CronJob", dropped));
  return out;
}

}  // namespace tavo2::check
