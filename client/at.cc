#include "client/at.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/offline.h"
#include "client/timeexpr.h"
#include "daemon/jobid.h"
#include "daemon/tavoat.h"
#include "include/tavo2.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/submitter.h"

namespace tavo2 {
namespace {

constexpr char kUsage[] =
    "tavo2-at [-m] [-l] time [date] [[next | +increment] time_designation] job\n"
    "tavo2-at -L | -r job... | -d job... | -c job...\n";

// How long at waits for each answer of the daemon once the daemon has taken the
// connection.
constexpr unsigned kAnswerTimeLimitMs = 10000;

// How long at waits for a busy or stalled daemon to take its connection.
constexpr unsigned kOpenLimitMs = 30000;

constexpr char kHelpUsage[] =
    "Usage: tavo2-at [-m] [-v] [-f file] [-t [[CC]YY]MMDDhhmm[.ss] | time-expression]\n"
    "                [os2 | vdm | pm [fg | bg] [wind | full | wind- | full-]\n"
    "                [command [argument...]]]\n"
    "       tavo2-at -l | -L | -r ID... | -d ID... | -c ID...\n";

constexpr char kHelp[] =
    "Hands a one-shot job to the tavo2 daemon, which starts it once at the given\n"
    "minute, or lists, shows and removes the pending ones.\n"
    "\n"
    "  -l         list the pending one-shot jobs\n"
    "  -L         list them with their ids, dates and marks\n"
    "  -r, -d     remove the jobs with the ids given\n"
    "  -c         print the schedule line of each job given\n"
    "  -t TIME    the moment as [[CC]YY]MMDDhhmm[.ss] instead of a time expression\n"
    "  -f FILE    the job's commands from FILE instead of standard input\n"
    "  -v         print the moment the expression gives and submit nothing\n"
    "  -m         mail the job's end to you (or to MAILTO), also when it wrote\n"
    "             nothing and succeeded\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The job is the session type (os2, vdm, pm), the priority (fg, bg), the window\n"
    "(wind, full; wind-, full- for minimized), the command and its arguments:\n"
    "  tavo2-at 10pm tomorrow os2 bg wind /home/me/bin/night.sh\n"
    "A priority or window left off at the end is bg or wind. Without a command,\n"
    "the job's commands come from standard input (or -f FILE) and run through\n"
    "/bin/sh in the current directory with the exported environment; without\n"
    "session words, as os2 bg wind.\n"
    "The command and its arguments are sent as typed; the other words are read\n"
    "without regard to case. The line may hold 4095 characters.\n"
    "\n"
    "Refused, since no job could ever start then: a month, day, hour or minute that\n"
    "does not exist (02.31, 25:00, 12:75) and a minute that has passed (9am today\n"
    "at 10:00). \"complete!\" means that the daemon has stored the job, and \"job ID\n"
    "at Mon 2026-12-14 10:00\" (on standard error) names it; otherwise tavo2-at says\n"
    "why not and exits with 1. A job for the current minute (now) starts at once;\n"
    "a job due while the daemon was not running starts when it starts again. While\n"
    "no daemon answers, tavo2-at works on the schedule the daemon named itself.\n"
    "\n"
    "The daemon's channel is looked for in $TAVO2_PIPE_DIR when it is set; else in\n"
    "$XDG_RUNTIME_DIR/tavo2 (or /tmp/tavo2-<uid>), /run/tavo2 (the system service,\n"
    "for root) and the user service's directory. See tavo2-at(1).\n";

enum class Mode { kSubmit, kList, kLongList, kRemove, kShow };

// What the options of a submission ask for.
struct Options {
  const char* moment = nullptr;  // -t's argument, or null
  const char* file = nullptr;    // -f's argument, or null: the job's commands
  bool verbose = false;          // -v: print the moment only
  bool mail = false;             // -m: the job's end is mailed whatever it does
};

// One run of at: its connection to the daemon and the buffer of the listing's
// messages, made by at_main() and gone when it returns.
class AtClient {
 public:
  int list_jobs();
  int long_list_jobs();
  int remove_or_show(const std::vector<std::string>& ids, bool remove);
  int submit_job(int argc, char** argv, int first, const Options& options);

 private:
  bool read_moment(int argc, char** argv, int first, const char* moment, const struct tm& lt2,
                   struct tm* lt1, int* job);
  int send_line(const std::string& line, const struct tm& due, bool mail);
  int send_script(const std::string& words, const std::string& script, const struct tm& due,
                  bool mail);
  int report_id(const std::string& id, const struct tm& due);
  int open_pipe();
  void report_open_failure() const;
  enum class Reach { kDaemon, kSchedule, kNeither };
  Reach reach(const char* doing);
  int list_offline(bool long_form);
  int remove_or_show_offline(const std::vector<std::string>& ids, bool remove);
  int report_offline(const Submission& s, const struct tm& due);
  void fill_message(const char* text);
  bool send_request(char verb, const std::string* argument);
  int read_reply(std::vector<char>* reply, const char* what);
  int report_answer(bool long_form, std::string* id, const char* older = nullptr);

  platform::PipeClient hpPipe;
  std::unique_ptr<OfflineSchedule> offline_;  // the schedule, while no daemon answers
  std::string schedule_;                      // the schedule file the daemon named, or empty
  WordTable opts_ = {};                       // the time expression's words
  int stop_ = 0;                              // the row of opts_ at which the job begins
  char data[kMessageSize] = {};  // one listing message: a text of at most 80 characters and its NUL
};

int AtClient::open_pipe() {
  hpPipe.set_time_limit(kAnswerTimeLimitMs);
  hpPipe.set_open_limit(kOpenLimitMs);
  return hpPipe.open();
}

// "Failed to open named pipe", and why: the directories tried, a refused pipe
// directory or server, a daemon that did not take the connection in time.
void AtClient::report_open_failure() const {
  printf("Failed to open named pipe \"%s\"\n", kPipeName);
  if (!hpPipe.problem().empty())
    printf("%s\n", hpPipe.problem().c_str());
}

// Opens the channel; when no daemon answers in any directory, the schedule that a
// daemon named there, saying so on standard error (`doing`: what happens to it;
// null: the caller says it).
// kNeither after saying why neither can be reached.
AtClient::Reach AtClient::reach(const char* doing) {
  const int rc = open_pipe();
  if (rc == 0)
    return Reach::kDaemon;
  if (rc != ENOENT) {
    report_open_failure();
    return Reach::kNeither;
  }
  std::string tried, problem;
  const std::string schedule = known_schedule(&tried, &problem);
  if (schedule.empty()) {
    report_open_failure();
    if (!problem.empty())
      printf("%s\n", problem.c_str());
    printf("No daemon has named its schedule in %s: start the daemon (tavo2) first\n",
           tried.c_str());
    return Reach::kNeither;
  }
  fflush(stdout);
  offline_ = std::make_unique<OfflineSchedule>(schedule);
  if (offline_->open() != 0)
    return Reach::kNeither;
  if (doing != nullptr)
    fprintf(stderr, "The daemon is not running; %s %s\n", doing, schedule.c_str());
  return Reach::kSchedule;
}

// The listings, from the schedule itself.
int AtClient::list_offline(bool long_form) {
  bool any = false;
  offline_->list([&](const AtPROCESS& proc, JobState state) {
    any = true;
    if (long_form) {
      const std::string line = long_listing_line(proc, state);
      fwrite(line.data(), 1, line.size(), stdout);
    } else {
      char line[kMessageSize];
      listing_line(proc, line);
      printf("%s\n", line);
    }
  });
  if (!any && !long_form)
    printf("No AT jobs are currently pending\n");
  return 0;
}

// Fills `data` with `text` and zero bytes after it, for the 81-byte messages.
void AtClient::fill_message(const char* text) {
  memset(data, 0, sizeof data);
  copy_bounded(data, sizeof data, text);
}

int AtClient::list_jobs() {
  switch (reach("reading its schedule")) {
    case Reach::kDaemon:
      break;
    case Reach::kSchedule:
      return list_offline(false);
    case Reach::kNeither:
      return 1;
  }
  fill_message("-l");
  if (hpPipe.write(data, kMessageSize) != 0) {
    hpPipe.close();
    printf("Error writing to pipe!\n");
    return 1;
  }
  for (;;) {
    std::size_t count = 0;
    int rc = hpPipe.read(data, kMessageSize, &count);
    if (rc == platform::kPipeNotConnected)
      break;  // the daemon has sent everything
    if (rc == platform::kBrokenPipe) {
      printf("Error: pipe has broken! (%d)\n", rc);
      return 1;
    }
    if (rc != 0) {
      hpPipe.close();
      printf("Error reading from pipe! (%d)\n", rc);
      return 1;
    }
    // The text runs to the first NUL. A message that fills all 81 bytes without
    // one is taken as its first 80 characters, like every text in this buffer.
    std::size_t len = strnlen(data, count);
    if (len > static_cast<std::size_t>(kMessageSize - 1))
      len = kMessageSize - 1;
    if (len == 4 && memcmp(data, "none", 4) == 0) {
      printf("No AT jobs are currently pending\n");
      break;
    }
    printf("%.*s\n", static_cast<int>(len), data);
  }
  fill_message("thank you");
  hpPipe.write(data, kMessageSize);  // the daemon does not read it; the result is moot
  hpPipe.close();
  return 0;
}

// Sends a request of the newer kind: its letter, then (when given) its argument in
// a message of its own. The first message is one that a daemon of the older kind
// takes as an empty text and answers with nothing.
bool AtClient::send_request(char verb, const std::string* argument) {
  const char request[3] = {'\0', verb, '\0'};
  if (hpPipe.write(request, sizeof request) != 0)
    return false;
  return argument == nullptr || hpPipe.write(argument->c_str(), argument->size() + 1) == 0;
}

// Reads one reply to a request of the newer kind into `*reply` (its bytes, NULs
// included). Returns the read's result; says what went wrong when it is not 0,
// `what` naming the request for a daemon that ended without an answer.
int AtClient::read_reply(std::vector<char>* reply, const char* what) {
  reply->resize(kReplySize);
  std::size_t count = 0;
  const int rc = hpPipe.read(reply->data(), reply->size(), &count);
  reply->resize(count);
  if (rc == platform::kTimeout) {
    printf("No answer from the daemon within %u seconds\n", kAnswerTimeLimitMs / 1000);
  } else if (rc == platform::kPipeNotConnected) {
    printf(
        "The daemon ended the connection without an answer; %s (a daemon older than this at "
        "knows neither -L, -r nor -c, and takes lines of at most 80 characters)\n",
        what);
  } else if (rc == platform::kBrokenPipe) {
    printf("Error: pipe has broken! (%d)\n", rc);
  } else if (rc != 0) {
    printf("Error reading from pipe! (%d)\n", rc);
  }
  return rc;
}

int AtClient::long_list_jobs() {
  switch (reach("reading its schedule")) {
    case Reach::kDaemon:
      break;
    case Reach::kSchedule:
      return list_offline(true);
    case Reach::kNeither:
      return 1;
  }
  if (!send_request(kVerbLongList, nullptr)) {
    printf("Error writing to pipe!\n");
    return 1;
  }
  // Messages of whole lines, then an empty one.
  std::vector<char> reply;
  for (;;) {
    if (read_reply(&reply, "the listing is not complete") != 0)
      return 1;
    if (reply.size() <= 1)
      break;
    fwrite(reply.data(), 1, reply.size(), stdout);
  }
  return 0;
}

// Reports what became of the job `id` ("<what>" as the daemon answers: removed,
// "line <AT line>", started, "failed <why>", unknown). False for a refusal.
bool report_outcome(const std::string& id, const std::string& what) {
  if (what == "removed")
    return true;
  if (what.starts_with("line ")) {
    printf("%s\n", what.c_str() + 5);
    // A job read from standard input: its script too (the daemon's user's, as
    // this one is).
    if (const std::string script = script_of_line(what.substr(5)); !script.empty()) {
      std::string text;
      if (const int err = platform::read_whole_file(script.c_str(), &text); err != 0) {
        // The job's commands are what -c is asked for: without them, a failure.
        fflush(stdout);
        char buf[128];
        fprintf(stderr, "Cannot read the script of job %s, %s: %s\n", id.c_str(), script.c_str(),
                strerror_r(err, buf, sizeof buf));
        return false;
      }
      fwrite(text.data(), 1, text.size(), stdout);
    }
    return true;
  }
  // As the removals of other at commands, the refusals go to standard error.
  fflush(stdout);
  if (what == "started") {
    fprintf(stderr, "Cannot remove job %s: it has started\n", id.c_str());
  } else if (what.starts_with("failed ")) {
    fprintf(stderr, "Cannot remove job %s: %s\n", id.c_str(), what.c_str() + 7);
  } else {
    fprintf(stderr, "Cannot find job %s\n", id.c_str());
  }
  return false;
}

// Removes or shows the jobs `ids` in the schedule itself, with the answers the
// daemon would give.
int AtClient::remove_or_show_offline(const std::vector<std::string>& ids, bool remove) {
  int status = 0;
  for (const std::string& word : ids) {
    const uint32_t id = parse_job_id(word);
    std::string what = "unknown";
    if (id != 0 && remove) {
      std::string reason;
      switch (offline_->remove(id, &reason)) {
        case Removal::kRemoved:
          what = "removed";
          break;
        case Removal::kStarted:
          what = "started";
          break;
        case Removal::kFailed:
          what = "failed " + reason;
          break;
        case Removal::kUnknown:
          break;
      }
    } else if (std::string line; id != 0 && offline_->show(id, &line)) {
      what = "line " + line;
    }
    if (!report_outcome(word, what))
      status = 1;
  }
  return status;
}

// Removes (`remove`) or shows the jobs `ids`, as many to a request as fit.
int AtClient::remove_or_show(const std::vector<std::string>& ids, bool remove) {
  int status = 0;
  std::size_t next = 0;
  while (next < ids.size()) {
    std::string argument;
    std::size_t sent = 0;
    while (next < ids.size() &&
           (sent == 0 || argument.size() + 1 + ids[next].size() < kClassicRequestSize)) {
      argument += (sent++ == 0 ? "" : " ") + ids[next++];
    }
    switch (reach(remove ? "changing its schedule" : "reading its schedule")) {
      case Reach::kDaemon:
        break;
      case Reach::kSchedule:
        return remove_or_show_offline(ids, remove);
      case Reach::kNeither:
        return 1;
    }
    if (!send_request(remove ? kVerbRemove : kVerbShow, &argument)) {
      printf("Error writing to pipe!\n");
      return 1;
    }
    std::vector<char> reply;
    for (std::size_t i = 0; i < sent; ++i) {
      if (read_reply(&reply, remove ? "the jobs may not be removed" : "nothing to show") != 0)
        return 1;
      // "<id> <what>[ <more>]": the id as it was sent, then what became of it.
      const std::string answer(reply.data(), strnlen(reply.data(), reply.size()));
      const std::size_t blank = answer.find(' ');
      const std::string id = answer.substr(0, blank);
      const std::string what = blank == std::string::npos ? "" : answer.substr(blank + 1);
      if (!report_outcome(id, what))
        status = 1;
    }
    hpPipe.close();
  }
  return status;
}

bool is_type_word(const std::string& word) {
  return word == "os2" || word == "vdm" || word == "pm";
}

// A word of the session's after its type: a priority or a window.
bool is_session_word(const std::string& word) {
  return word == "fg" || word == "bg" || word == "wind" || word == "full" || word == "wind-" ||
         word == "full-";
}

std::string lower_cased(std::string word) {
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// Copies the time expression into the table, lower-cased: the words after the
// options up to the session type (the first of os2, vdm, pm after the time word),
// with the empty row after the last. The job's own words after it may be any
// number and any length; the expression must fit the table: at most 9 words of at
// most 79 characters, refused, never cut, otherwise.
bool fill_words(int argc, char** argv, int first, WordTable& opts) {
  int row = 0;
  for (int i = first; i < argc; ++i) {
    const std::string word = lower_cased(argv[i]);
    if (row == kWordRows - 1) {
      printf("Too many words: at most %d may come before the job's type\n", kWordRows - 1);
      return false;
    }
    if (!copy_bounded(opts[row], sizeof opts[row], word.c_str())) {
      printf("Word too long (more than %d characters): %s\n", kWordSize - 1, argv[i]);
      return false;
    }
    ++row;
    // "pm" right after a clock time without a meridian is its meridian (10 pm
    // tomorrow), not the type.
    const bool meridian =
        row == 2 && word == "pm" && strspn(opts[0], "0123456789:.") == strlen(opts[0]);
    if (row > 1 && is_type_word(word) && !meridian)
      break;
  }
  opts[row][0] = '\0';
  return true;
}

// "job ID at Tue 2027-01-05 22:00 (/var/lib/tavo2/TAVO2.DAT)" on standard error,
// as other at commands say it, for the stored job `id` due at `due`, with the
// schedule file that holds it when the daemon named it.
void name_job(const std::string& id, const struct tm& due, const std::string& schedule) {
  fprintf(stderr, "job %s at %s%s\n", id.c_str(), describe_moment(due).c_str(),
          schedule.empty() ? "" : (" (" + schedule + ")").c_str());
}

// Reads the daemon's answer to a submitted line and reports it: "complete!" only
// when the daemon says that the line is in the schedule file; `*id` gets the job's
// id when the daemon gives one. `long_form`: the line went as a request of the
// newer kind.
int AtClient::report_answer(bool long_form, std::string* id, const char* older) {
  std::vector<char> answer(kReplySize);
  std::size_t count = 0;
  const int rc = hpPipe.read(answer.data(), answer.size(), &count);
  hpPipe.close();
  if (rc == platform::kTimeout) {
    printf("\nNo answer from the daemon within %u seconds; the job may not be stored\n",
           kAnswerTimeLimitMs / 1000);
    return 1;
  }
  if (rc == platform::kPipeNotConnected) {
    if (older == nullptr && long_form)
      older = " (a daemon older than this at takes lines of at most 80 characters)";
    printf("\nThe daemon ended the connection without an answer; the job may not be stored%s\n",
           older != nullptr ? older : "");
    return 1;
  }
  if (rc == platform::kBrokenPipe) {
    printf("\nError: pipe has broken! (%d)\n", rc);
    return 1;
  }
  if (rc != 0) {
    printf("\nError reading from pipe! (%d)\n", rc);
    return 1;
  }
  // An answer in 81 bytes holds at most 80 characters of text.
  const std::size_t limit = long_form ? count : std::min<std::size_t>(count, kMessageSize - 1);
  const std::string text(answer.data(), strnlen(answer.data(), limit));
  if (text == kAnswerStored) {
    printf("complete!\n");
    // The job's id follows behind the NUL; a daemon of the older kind sends none.
    // Then, from a daemon that sends it, the schedule file that holds the job.
    const std::size_t at = text.size() + 1;
    if (at < count)
      id->assign(answer.data() + at, strnlen(answer.data() + at, count - at));
    const std::size_t file_at = at + id->size() + 1;
    if (file_at < count)
      schedule_.assign(answer.data() + file_at, strnlen(answer.data() + file_at, count - file_at));
    return 0;
  }
  printf("\nThe daemon did not store the job: %s\n", text.c_str());
  return 1;
}

// `value` quoted for the shell: between single quotes, each of its own written
// as '"'"'.
std::string shell_quoted(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return quoted + "'";
}

// Whether the variable `name` goes into a job: a name the shell can set, and none
// of those that describe the submitter's terminal or shell rather than the job.
bool kept_variable(const std::string& name) {
  static const char* const kLeftOut[] = {"TERM", "DISPLAY", "_",      "SHELLOPTS", "BASH_VERSINFO",
                                         "EUID", "UID",     "GROUPS", "PPID"};
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
          std::string::npos) {
    return false;
  }
  for (const char* left_out : kLeftOut) {
    if (name == left_out)
      return false;
  }
  return true;
}

// What a job runs with, before its commands: the submitter's mask, exported
// variables and directory; in a directory that is gone, the job does not run.
std::string script_preamble(const std::string& dir) {
  char mask[16];
  snprintf(mask, sizeof mask, "%04o", platform::file_mode_mask());
  // The comment names the directory for people; a line break in the name would
  // end the comment and make the rest of the name a command, so control
  // characters show there as '?' (the cd below uses the name as it is).
  std::string shown = dir;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  }
  std::string text =
      "#!/bin/sh\n# A job of tavo2-at, submitted in " + shown + "\numask " + mask + "\n";
  for (const std::string& var : platform::environment()) {
    const std::size_t eq = var.find('=');
    const std::string name = var.substr(0, eq);
    if (eq == std::string::npos || !kept_variable(name))
      continue;
    text += name + "=" + shell_quoted(var.substr(eq + 1)) + "; export " + name + "\n";
  }
  text += "cd " + shell_quoted(dir) + " 2>/dev/null || { echo " +
          shell_quoted("ERROR: the directory " + dir +
                       " in which the job was submitted is gone; the job does not run") +
          " >&2; exit 1; }\n";
  return text;
}

// The job's commands: the file `file`, or standard input (with an "at> " prompt
// on a terminal, up to its end), after the preamble. False, said, when they
// cannot be read, hold a NUL, or make a script larger than kMaxJobScript.
bool job_script(const char* file, std::string* script) {
  const std::string dir = platform::current_directory();
  if (dir.empty()) {
    printf("Cannot name the current directory, in which the job would run\n");
    return false;
  }
  std::string commands;
  const bool terminal = file == nullptr && platform::stdin_is_terminal();
  const int err =
      platform::read_job_input(file, terminal ? "at> " : nullptr, kMaxJobScript, &commands);
  if (terminal)
    fprintf(stderr, "<EOT>\n");
  if (err != 0) {
    printf("Cannot read %s: %s\n", file != nullptr ? file : "standard input", strerror(err));
    return false;
  }
  if (commands.find('\0') != std::string::npos) {
    printf("The job's commands hold a NUL byte\n");
    return false;
  }
  *script = script_preamble(dir) + commands;
  if (!commands.empty() && commands.back() != '\n')
    *script += '\n';
  if (script->size() > kMaxJobScript) {
    printf(
        "The job is too large: %zu bytes or more with its directory and environment, at most "
        "%zu\n",
        script->size(), kMaxJobScript);
    return false;
  }
  return true;
}

// The moment of a submission: from -t when given (`moment`), else from the time
// expression at `argv[first]` on, against the local time `lt2`. `*job` gets the
// index of the first word of the job.
bool AtClient::read_moment(int argc, char** argv, int first, const char* moment,
                           const struct tm& lt2, struct tm* lt1, int* job) {
  if (moment != nullptr) {
    *job = first;
    return posix_moment(moment, lt2, lt1);
  }
  if (!fill_words(argc, argv, first, opts_))
    return false;
  int stop = 0;
  if (!parse_time(opts_, lt2, lt1, &stop))
    return false;
  stop_ = stop;
  *job = first + stop;
  return true;
}

// The job's words into `*line` after its date and time fields: the session type,
// then the priority and the window, each of which takes its default (bg, wind)
// when the words end before it, then the command and every further word. The
// session words are read without regard to case and written lower-cased; the
// command and its arguments go as typed: on this file system Report.sh and
// report.sh are two files. `*command` tells whether a command follows the session
// words (without one the job comes from standard input or -f). False, said, when
// the type is missing.
bool job_words(int argc, char** argv, int row, std::string* line, bool* command) {
  auto word = [&](int i) -> const char* {
    return i < argc && argv[i][0] != '\0' ? argv[i] : nullptr;
  };
  // The expression ends at the type; a job that begins with another word had its
  // type taken by the expression (10 pm bg ...: "pm" is the meridian).
  if (word(row) == nullptr || !is_type_word(lower_cased(word(row)))) {
    printf("missing type\n");
    return false;
  }
  static const char* const kDefaults[] = {nullptr, "bg", "wind"};
  constexpr int kSessionWords = 3;
  for (int i = 0; i < kSessionWords; ++i) {
    const char* typed = word(row);
    if (typed == nullptr) {
      *line += kDefaults[i];
    } else {
      *line += lower_cased(typed);
      ++row;
    }
    *line += ' ';
  }
  *command = word(row) != nullptr;
  // Every further word; an empty one ends the job, as the end of the table does.
  for (; word(row) != nullptr; ++row) {
    *line += argv[row];
    *line += ' ';
  }
  return true;
}

int AtClient::submit_job(int argc, char** argv, int first, const Options& options) {
  // A one-shot line holds a local date and minute, which the daemon reads in its
  // own time zone: the expression is read in that zone too, or the job would
  // start hours early or late (or be refused as passed) for a user whose TZ
  // differs from the daemon's.
  // The job itself keeps the submitter's TZ, with the rest of the environment.
  std::optional<platform::ZoneInUse> daemon_zone;
  if (const std::string zone = known_zone(); !zone.empty()) {
    if (const std::string here = platform::local_zone_name(); here != zone) {
      fprintf(stderr, "Times are read in the daemon's time zone, %s (here: %s)\n", zone.c_str(),
              here.empty() ? "a zone without a name" : here.c_str());
      daemon_zone.emplace(zone);
    }
  }
  const std::time_t now = std::time(nullptr);
  const struct tm* local = std::localtime(&now);
  if (local == nullptr) {
    printf("Cannot read the local time\n");
    return 1;
  }
  const struct tm lt2 = *local;
  struct tm lt1;
  int row = first;
  if (!read_moment(argc, argv, first, options.moment, lt2, &lt1, &row))
    return 1;

  // A moment that never comes (no such date or time, or a minute already past) is
  // refused before anything is sent: its job would never start, or start at a
  // time that nobody asked for.
  if (const std::string refused =
          options.moment != nullptr ? never_runs(lt1, lt2) : refusal(opts_, stop_, lt1, lt2);
      !refused.empty()) {
    if (options.moment != nullptr) {
      printf("Cannot submit for -t %s: %s\n", options.moment, refused.c_str());
    } else {
      printf("%s\n", refused.c_str());
    }
    return 1;
  }
  if (options.verbose) {
    printf("%s\n", describe_moment(lt1).c_str());
    return 0;
  }

  std::string line = time_fields(lt1);
  daemon_zone.reset();
  bool command = false;
  if (row >= argc || argv[row][0] == '\0') {
    line += "os2 bg wind ";  // no session words: the defaults
  } else if (options.moment != nullptr && !is_type_word(lower_cased(argv[row])) &&
             !is_session_word(lower_cased(argv[row]))) {
    // After -t no expression can have taken the type: a word that is no session
    // word is simply unknown (a time expression after -t, a command without its
    // session words).
    printf("Unknown word \"%s\"\n", argv[row]);
    return 1;
  } else if (!job_words(argc, argv, row, &line, &command)) {
    return 1;
  }
  if (command && options.file != nullptr) {
    printf("A job from -f takes no command words\n");
    return 1;
  }
  if (!command) {
    std::string script;
    if (!job_script(options.file, &script))
      return 1;
    return send_script(line, script, lt1, options.mail);
  }

  // The schedule's line limit: a longer line would be refused at its reading.
  if (line.size() > static_cast<std::size_t>(kMaxLine)) {
    printf("AT line too long (%zu characters, at most %d): \"%s\"\n", line.size(), kMaxLine,
           line.c_str());
    return 1;
  }
  return send_line(line, lt1, options.mail);
}

// Hands the AT line, due at `due`, to the daemon and reports the outcome.
int AtClient::send_line(const std::string& line, const struct tm& due, bool mail) {
  printf("submitting \"%s\"...", line.c_str());
  fflush(stdout);
  switch (reach(nullptr)) {
    case Reach::kDaemon:
      break;
    case Reach::kSchedule:
      return report_offline(offline_->submit(line, mail), due);
    case Reach::kNeither:
      return 1;
  }
  // A line that fits the older message goes as one, which every daemon takes; a
  // longer one, or one with -m, as a request of the newer kind, which an older
  // daemon ignores rather than fail on a message longer than it reads or store
  // a job without its mail.
  const bool long_form = mail || line.size() > static_cast<std::size_t>(kMessageSize - 1);
  const bool written = long_form ? send_request(mail ? kVerbSubmitMail : kVerbSubmit, &line)
                                 : hpPipe.write(line.c_str(), line.size() + 1) == 0;
  if (!written) {
    hpPipe.close();
    printf("\nError in DosWrite() to \"%s\" pipe\n", kPipeName);
    return 1;
  }
  // A daemon older than lines of kMaxLine characters reads messages of
  // kClassicRequestSize bytes: it ends the dialogue on a longer one unanswered.
  // (One that reads the line refuses a line longer than its own limit, saying so.)
  const char* older = line.size() >= static_cast<std::size_t>(kClassicRequestSize)
                          ? " (a daemon older than this tavo2-at takes lines of at most 297 "
                            "characters)"
                          : nullptr;
  std::string id;
  if (mail && older == nullptr)
    older = " (a daemon older than this tavo2-at takes no -m)";
  if (report_answer(long_form, &id, older) != 0)
    return 1;
  return report_id(id, due);
}

// The outcome of a line appended to the schedule itself, as report_answer() and
// report_id() tell the daemon's.
int AtClient::report_offline(const Submission& s, const struct tm& due) {
  if (!s.stored) {
    printf("\nThe job is not stored: %s\n", s.reason.c_str());
    return 1;
  }
  printf("complete!\n");
  fflush(stdout);
  fprintf(stderr, "The daemon is not running; the job waits for it in %s\n",
          offline_->schedule().c_str());
  schedule_ = offline_->schedule();
  return report_id(job_id_text(s.id), due);
}

// The job's id and moment on one line; from a daemon that gives no id, the
// moment alone.
int AtClient::report_id(const std::string& id, const struct tm& due) {
  if (id.size() == 6 && id.find_first_not_of("0123456789") == std::string::npos) {
    fflush(stdout);
    name_job(id, due, schedule_);
  } else {
    printf("job due %s\n", describe_moment(due).c_str());
  }
  return 0;
}

// Hands a job read from standard input or a file to the daemon: the line's first
// words `words` and the script, in texts the daemon reads whole.
int AtClient::send_script(const std::string& words, const std::string& script, const struct tm& due,
                          bool mail) {
  printf("submitting \"%s\" with a script of %zu bytes...", words.c_str(), script.size());
  fflush(stdout);
  switch (reach(nullptr)) {
    case Reach::kDaemon:
      break;
    case Reach::kSchedule:
      return report_offline(offline_->submit_script(words, script, mail), due);
    case Reach::kNeither:
      return 1;
  }
  bool written = send_request(mail ? kVerbScriptMail : kVerbScript, &words);
  constexpr std::size_t kPiece = kClassicRequestSize - 1;
  for (std::size_t at = 0; written && at < script.size(); at += kPiece) {
    const std::string piece = script.substr(at, kPiece);
    written = hpPipe.write(piece.c_str(), piece.size() + 1) == 0;
  }
  if (written)
    written = hpPipe.write("", 1) == 0;
  static const char kOlder[] =
      " (a daemon older than this tavo2-at takes no job from standard input)";
  if (!written) {
    hpPipe.close();
    printf("\nThe daemon ended the connection; the job is not stored%s\n", kOlder);
    return 1;
  }
  std::string id;
  if (report_answer(true, &id, kOlder) != 0)
    return 1;
  return report_id(id, due);
}

}  // namespace

int at_main(int argc, char** argv) {
  if (argc < 2) {
    printf("Missing arguments\n");
    printf("%s", kUsage);
    return 1;
  }
  // Option groups: the arguments from the first on that begin with "-", up to the
  // first that does not. Later words are never options.
  Mode mode = Mode::kSubmit;
  Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s", kHelpUsage, kHelp);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("tavo2-at %s\n", TAVO2_VERSION);
      return 0;
    }
    for (const char* c = argv[i] + 1; *c != '\0'; ++c) {
      Mode wanted = mode;
      if (*c == 'l') {
        wanted = Mode::kList;
      } else if (*c == 'L') {
        wanted = Mode::kLongList;
      } else if (*c == 'r' || *c == 'd') {
        wanted = Mode::kRemove;
      } else if (*c == 'c') {
        wanted = Mode::kShow;
      } else if (*c == 'v') {
        options.verbose = true;
      } else if (*c == 't' || *c == 'f') {
        // The rest of the group, or else the next argument, is the value.
        const char* value = c[1] != '\0' ? c + 1 : i + 1 < argc ? argv[++i] : nullptr;
        if (value == nullptr) {
          printf(*c == 't' ? "Option -t needs a moment: [[CC]YY]MMDDhhmm[.ss]\n"
                           : "Option -f needs a file\n");
          printf("%s", kUsage);
          return 1;
        }
        (*c == 't' ? options.moment : options.file) = value;
        break;
      } else if (*c == 'm') {
        options.mail = true;
      } else {
        printf("Invalid command line option: %s\n", argv[i]);
        printf("%s", kUsage);
        return 1;
      }
      if (mode != Mode::kSubmit && wanted != mode) {
        printf("Only one of -l, -L, -r, -d and -c may be given\n");
        printf("%s", kUsage);
        return 1;
      }
      mode = wanted;
    }
  }
  AtClient client;
  switch (mode) {
    case Mode::kList:
      return client.list_jobs();
    case Mode::kLongList:
      return client.long_list_jobs();
    case Mode::kRemove:
    case Mode::kShow:
      if (i == argc) {
        printf("Missing job ids\n");
        printf("%s", kUsage);
        return 1;
      }
      return client.remove_or_show(std::vector<std::string>(argv + i, argv + argc),
                                   mode == Mode::kRemove);
    case Mode::kSubmit:
      break;
  }
  if (i == argc && options.moment == nullptr) {
    printf("Missing time/date/increment values\n");
    printf("%s", kUsage);
    return 1;
  }
  return client.submit_job(argc, argv, i, options);
}

}  // namespace tavo2
