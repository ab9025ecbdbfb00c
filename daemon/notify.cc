/*
 * Turns a finished job run into notices: mail through a sendmail-style program and a shell failure
 * hook, each started as a background helper session. Settings come from the daemon's environment
 * (notice_settings) and may be overlaid by an entry's own environment (entry_notice_settings,
 * with_entry). RunFacts describes the run; KeptOutput bounds the output it carries. notify_end
 * decides which notices apply and starts them. Helpers' output and failures go to the Log passed
 * in, which is captured by reference and so has to outlive each helper's session.
 */
#include "daemon/notify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/joboutput.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/running.h"
#include "daemon/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2 {

// `lookup` answers a variable name with its value or null, so an unset variable leaves the default
// in place.
NoticeSettings notice_settings(const std::function<const char*(const char*)>& lookup) {
  NoticeSettings settings;
  // MAILTO is taken even when empty; the optional then holds an empty string rather than staying
  // unset.
  if (const char* to = lookup("MAILTO"); to != nullptr)
    settings.mailto = to;
  if (const char* from = lookup("MAILFROM"); from != nullptr)
    settings.mailfrom = from;
  // An empty SENDMAIL is ignored, so the program name is never left blank.
  if (const char* mailer = lookup("SENDMAIL"); mailer != nullptr && mailer[0] != '\0')
    settings.sendmail = mailer;
  if (const char* hook = lookup("TAVO2_ON_FAILURE"); hook != nullptr)
    settings.on_failure = hook;
  // Each name in kMailEnvNames that is set becomes a NAME=value string, in the list's order.
  for (const char* name : kMailEnvNames) {
    if (const char* value = lookup(name); value != nullptr)
      settings.env.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

// Returns nullopt when the entry sets none of MAILTO, MAILFROM and TAVO2_ON_FAILURE, so with_entry
// can be given null and keep the daemon's settings unchanged.
std::optional<NoticeSettings> entry_notice_settings(const char* const* env) {
  auto value = [env](const char* name) -> const char* {
    const std::size_t len = strlen(name);
    // `env` may be null or an empty null-terminated array; the first matching variable wins.
    for (const char* const* v = env; v != nullptr && *v != nullptr; ++v) {
      // The '=' check makes "MAILTO" not match "MAILTOX=...".
      if (strncmp(*v, name, len) == 0 && (*v)[len] == '=')
        return *v + len + 1;
    }
    return nullptr;
  };
  NoticeSettings settings;
  bool any = false;
  if (const char* to = value("MAILTO"); to != nullptr) {
    settings.mailto = to;
    any = true;
  }
  if (const char* from = value("MAILFROM"); from != nullptr) {
    settings.mailfrom = from;
    any = true;
  }
  if (const char* hook = value("TAVO2_ON_FAILURE"); hook != nullptr) {
    settings.on_failure = hook;
    any = true;
  }
  if (!any)
    return std::nullopt;
  return settings;
}

// The entry's values win where it sets them; `user` is only a fallback recipient when the entry
// asks for mail always.
NoticeSettings with_entry(const NoticeSettings& daemon, const NoticeSettings* entry,
                          const std::string& user) {
  NoticeSettings settings = daemon;
  if (entry == nullptr)
    return settings;
  // A present mailto replaces the daemon's even if empty, whereas an empty mailfrom is ignored.
  if (entry->mailto)
    settings.mailto = entry->mailto;
  if (!entry->mailfrom.empty())
    settings.mailfrom = entry->mailfrom;
  if (entry->on_failure)
    settings.on_failure = entry->on_failure;
  // The variables the entry's job gets in place of the daemon's, in their place.
  for (const std::string& own : entry->env) {
    // `name` counts the '=' too, so "PATH=" matches "PATH=/bin" but not "PATHX=/bin"; a replaced
    // variable keeps its position in the list.
    const std::size_t name = own.find('=') + 1;
    const auto same =
        std::find_if(settings.env.begin(), settings.env.end(),
                     [&](const std::string& s) { return s.compare(0, name, own, 0, name) == 0; });
    if (same != settings.env.end())
      *same = own;
    else
      settings.env.push_back(own);
  }
  if (entry->always) {
    // Asked for by the job's submitter: mailed even where MAILTO is empty.
    settings.always = true;
    // Example: MAILTO empty in the daemon and `always` set for user "ann" sends the mail to "ann".
    if (!settings.mails() && !user.empty())
      settings.mailto = user;
  }
  return settings;
}

KeptOutput::KeptOutput(std::size_t kept) : kept_(kept) {}

// Every piece is counted in total_, also after the bound, so text() can report how much was
// dropped.
void KeptOutput::take(std::string_view piece) {
  total_ += piece.size();
  if (full_)
    return;
  // Example: with kept_ 10 and text_ "abc\n", piece "defghij\nk" overflows; "defghi" fills up to
  // 10 bytes, then the cut back to the last newline leaves "abc\n".
  if (text_.size() + piece.size() <= kept_) {
    text_.append(piece);
    return;
  }
  // The bound is reached: what is kept ends with the last whole line that fits
  // (or at the bound, for a line longer than it).
  text_.append(piece.substr(0, kept_ - text_.size()));
  // The newline found may lie in earlier text; without any newline the text ends exactly at the
  // bound.
  const std::size_t end = text_.rfind('\n');
  if (end != std::string::npos)
    text_.resize(end + 1);
  full_ = true;
}

// Always ends the text with a newline and, when bytes were dropped, a line giving their count
// measured against what was kept.
std::string KeptOutput::text() const {
  std::string text = text_;
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  if (total_ > text_.size())
    text += "... " + byte_count(total_ - text_.size()) + " more output not kept\n";
  return text;
}

bool run_failed(const platform::SessionEnd& end) {
  return end.signaled || end.code != 0;
}

// A run counts as failed when it never started, hit its time limit, or ended by signal or nonzero
// exit.
bool run_failed(const RunFacts& facts) {
  return !facts.start_error.empty() || facts.timed_out_s > 0 || run_failed(facts.end);
}

namespace {

// How the run ended: its status, after the time limit it reached.
std::string ended_status(const RunFacts& facts) {
  // Example: a 60 s timeout then SIGKILL gives the timeout text, ", ", then "signal 9 (SIGKILL)".
  return (facts.timed_out_s > 0 ? timed_out_text(facts.timed_out_s) + ", " : std::string()) +
         end_status(facts.end);
}

}  // namespace

std::string run_status(const RunFacts& facts) {
  return facts.start_error.empty() ? ended_status(facts) : "could not start: " + facts.start_error;
}

std::string end_status(const platform::SessionEnd& end) {
  if (end.signaled) {
    return "signal " + std::to_string(end.code) +
           (end.signal_name.empty() ? "" : " (SIG" + end.signal_name + ")");
  }
  std::string status = "exit status " + std::to_string(end.code);
  // 126 and 127 are the exit codes a POSIX shell uses for a command it found but could not run,
  // and for one it did not find.
  if (end.code == 126)
    status += " (command cannot execute)";
  if (end.code == 127)
    status += " (command not found)";
  return status;
}

// Even with `always` unset, a run that printed anything is mailed, as is a failed run with no
// output.
bool mail_wanted(const NoticeSettings& settings, const RunFacts& facts) {
  return settings.mails() && (settings.always || !facts.output.empty() || run_failed(facts));
}

namespace {

// A header's value on one line: control characters become blanks, and a value
// longer than a mail line may be is cut.
std::string header_value(std::string_view value) {
  // Control characters, CR and LF included, become blanks, so a value cannot start a header line
  // of its own.
  constexpr std::size_t kMaxValue = 900;
  std::string out;
  for (char c : value.substr(0, kMaxValue)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? ' ' : c;
  }
  return out;
}

// The body's text as UTF-8: a byte that begins no valid sequence becomes "?", a
// NUL is left out.
std::string body_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    // utf8_sequence returns 0 for a byte that starts no valid sequence; one '?' then stands for
    // that single byte and decoding resumes at the next.
    const std::size_t len = utf8_sequence(text, i, &cp);
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      if (text[i] != '\0')
        out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string mail_message(const NoticeSettings& settings, const RunFacts& facts,
                         const std::string& user, const std::string& host) {
  // Without MAILFROM the mail comes from the user the daemon runs as.
  const std::string from = settings.mailfrom.empty() ? user : settings.mailfrom;
  std::string m;
  m += "From: " + header_value(from) + " (Tavo2 Daemon)\n";
  m += "To: " + header_value(settings.mailto.value_or("")) + "\n";
  m += "Subject: Tavo2 <" + header_value(user + "@" + host) + "> " + header_value(facts.command) +
       "\n";
  m += "MIME-Version: 1.0\n";
  m += "Content-Type: text/plain; charset=UTF-8\n";
  m += "Content-Transfer-Encoding: 8bit\n";
  m += "Auto-Submitted: auto-generated\n";
  for (const std::string& setting : settings.env)
    m += "X-Tavo2-Env: <" + header_value(setting) + ">\n";
  m += "X-Tavo2-Line: " + std::to_string(facts.line) + "\n";
  if (!facts.id.empty())
    m += "X-Tavo2-Job-Id: " + header_value(facts.id) + "\n";
  m += "X-Tavo2-Status: " + header_value(run_status(facts)) + "\n";
  // The blank line ends the headers; "-- " with its trailing blank is the usual delimiter that
  // mail readers recognise as the start of a signature.
  m += "\n";
  if (!facts.output.empty())
    m += body_text(facts.output) + "\n";
  m += "-- \n";
  m += "Line " + std::to_string(facts.line) + ": " + body_text(facts.entry) + "\n";
  if (facts.start_error.empty()) {
    m += "Ended with " + ended_status(facts) + " after " + run_time(facts.end.seconds) + "\n";
  } else {
    m += "Could not start: " + body_text(facts.start_error) + "\n";
  }
  return m;
}

std::vector<std::string> hook_environment(const RunFacts& facts, const std::string& output_file) {
  char duration[32];
  // A negative duration is reported as 0.0; one decimal place.
  snprintf(duration, sizeof duration, "%.1f", facts.end.seconds < 0 ? 0.0 : facts.end.seconds);
  // Variables a run did not produce are still set, but empty: EXIT after a signal or failed start,
  // SIGNAL unless signaled, ERROR for a normal end.
  return {
      "TAVO2_JOB_NAME=" + facts.name,
      "TAVO2_JOB_LINE=" + std::to_string(facts.line),
      "TAVO2_JOB_ENTRY=" + facts.entry,
      "TAVO2_JOB_COMMAND=" + facts.command,
      "TAVO2_JOB_ID=" + facts.id,
      "TAVO2_JOB_EXIT=" + (facts.end.signaled || !facts.start_error.empty()
                               ? std::string()
                               : std::to_string(facts.end.code)),
      "TAVO2_JOB_SIGNAL=" + (facts.end.signaled ? facts.end.signal_name : std::string()),
      "TAVO2_JOB_ERROR=" + (facts.timed_out_s > 0 && facts.start_error.empty()
                                ? timed_out_text(facts.timed_out_s)
                                : facts.start_error),
      std::string("TAVO2_JOB_DURATION=") + duration,
      "TAVO2_JOB_OUTPUT_FILE=" + output_file,
  };
}

namespace {

// What one helper (the mailer, the hook) is told of: its output, as the jobs'
// output is shown, and its end, which is an ERROR unless it exited with 0.
// `what` names the helper in those lines ("Mail of job backup.sh (pid 12)").
// `after` runs after its end, whether it started or not.
void start_helper(platform::STARTDATA sdata, const std::string& name, const std::string& what,
                  Log& out, std::function<void()> after) {
  struct Helper {
    std::optional<OutputLines> lines;
    std::string text;
  };
  // Shared by both callbacks so the partial-line state lives as long as either of them.
  auto helper = std::make_shared<Helper>();
  sdata.Related = platform::SSF_RELATED_INDEPENDENT;
  sdata.FgBg = platform::SSF_FGBG_BACK;
  sdata.SessionType = platform::SSF_TYPE_WINDOWABLEVIO;
  sdata.PgmControl = platform::SSF_CONTROL_VISIBLE;
  sdata.Plain = true;
  sdata.Output = platform::kOutputCapture;
  // The prefix is built on the first piece, when the pid is known; each piece's whole lines go to
  // the log at once.
  sdata.OutputQ = [helper, name, &out](uint32_t pid, std::string_view piece) {
    if (!helper->lines)
      helper->lines.emplace(output_prefix(name, pid, ""));
    helper->lines->take(piece, &helper->text);
    out.write_lines(helper->text);
    helper->text.clear();
  };
  // Any line still pending is flushed before the end is judged; `after` runs whatever the exit
  // status.
  sdata.TermQ = [helper, what, after, &out](const platform::SessionEnd& end) {
    if (helper->lines) {
      helper->lines->finish(&helper->text);
      out.write_lines(helper->text);
    }
    if (run_failed(end)) {
      auto hold = out.hold_line();
      out.both("ERROR: %s failed: %s\n", what.c_str(), end_status(end).c_str());
    }
    if (after)
      after();
  };
  uint32_t sid = 0, pid = 0;
  // On a failed start TermQ never runs here, so `after` is called on this path instead, and it is
  // called exactly once either way.
  const int rc = platform::start_session(sdata, &sid, &pid, nullptr);
  if (rc != 0) {
    {
      auto hold = out.hold_line();
      out.both("ERROR: %s failed: %s could not start: error %d\n", what.c_str(),
               sdata.PgmName.c_str(), rc);
    }
    if (after)
      after();
  }
}

// Dereferences settings.mailto, so it is only called once mail_wanted has held.
void send_mail(const NoticeSettings& settings, const RunFacts& facts, const std::string& what,
               Log& out) {
  platform::STARTDATA sdata;
  sdata.PgmName = settings.sendmail;
  // A bare name is looked up on PATH alone: the daemon's current directory may
  // be a job's for the moment.
  if (sdata.PgmName.find('/') == std::string::npos) {
    std::string found;
    if (platform::find_on_path(sdata.PgmName, &found) == 0)
      sdata.PgmName = found;
  }
  // With -t sendmail reads the recipients from the To header; -i keeps a line holding only "."
  // from ending the message.
  sdata.PgmInputs = {"-i", "-t"};
  sdata.Input = mail_message(settings, facts, platform::user_name(), platform::host_name());
  start_helper(std::move(sdata), "sendmail", "Mail of " + what + " to " + *settings.mailto, out,
               nullptr);
}

void run_hook(const NoticeSettings& settings, const RunFacts& facts, const std::string& what,
              Log& out) {
  // The output in a file of its own, in a directory only the daemon's user may
  // enter; both go once the hook has ended.
  int error = 0;
  // When the directory cannot be made or the file cannot be written, the hook still runs, with
  // TAVO2_JOB_OUTPUT_FILE empty.
  const std::string dir = platform::make_private_directory("tavo2-hook.", &error);
  std::string file;
  if (!dir.empty()) {
    file = dir + "/output";
    error = platform::write_into_directory(dir, "output", facts.output, 0600).code;
  }
  if (dir.empty() || error != 0) {
    auto hold = out.hold_line();
    out.both("WARNING: The output of %s is not given to its failure hook: error %d\n", what.c_str(),
             error);
    if (!dir.empty())
      platform::remove_private_directory(dir);
    file.clear();
  }
  platform::STARTDATA sdata;
  sdata.PgmName = kDefaultInterpreter;
  // The hook text is run by the default interpreter with -c, so it may be any shell command line.
  sdata.PgmInputs = {"-c", *settings.on_failure};
  sdata.Environment = hook_environment(facts, file);
  // The lambda copies `dir`, which is removed only after the hook ends or fails to start, since
  // the hook may read the file until then.
  start_helper(std::move(sdata), "on-failure", "Failure hook of " + what, out, [dir] {
    if (!dir.empty())
      platform::remove_private_directory(dir);
  });
}

}  // namespace

void notify_end(const NoticeSettings& settings, const RunFacts& facts, Log& out) {
  const std::string what =
      "job " + facts.name +
      (facts.start_error.empty() ? " (pid " + std::to_string(facts.end.pid) + ")"
                                 : " (line " + std::to_string(facts.line) + ", not started)");
  if (mail_wanted(settings, facts))
    send_mail(settings, facts, what, out);
  if (settings.hooks() && run_failed(facts))
    run_hook(settings, facts, what, out);
}

}  // namespace tavo2
