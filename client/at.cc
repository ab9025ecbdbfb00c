#include "client/at.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "client/timeexpr.h"
#include "include/tavo2.h"
#include "platform/pipe.h"

namespace tavo2 {
namespace {

constexpr char kUsage[] = "at [-m] [-l] time [date] [[next | +increment] time_designation] job\n";

// How long at waits for each answer of the daemon once the daemon has taken the
// connection (the wait for a busy daemon has no limit).
constexpr unsigned kAnswerTimeLimitMs = 10000;

constexpr char kHelp[] =
    "Hands a one-shot job to the tavo2 daemon, which starts it once at the given\n"
    "minute, or lists the pending ones.\n"
    "\n"
    "  -l         list the pending one-shot jobs\n"
    "  -m         accepted; no effect\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The job is the session type (os2, vdm, pm), the priority (fg, bg), the window\n"
    "(wind, full; wind-, full- for minimized), the command and its arguments:\n"
    "  tavo2-at 10pm tomorrow os2 bg wind /home/me/bin/night.sh\n"
    "The command and its arguments are sent as typed; the other words are read\n"
    "without regard to case.\n"
    "\n"
    "Refused, since no job could ever start then: a month, day, hour or minute that\n"
    "does not exist (02.31, 25:00, 12:75) and a minute that has passed (9am today\n"
    "at 10:00). \"complete!\" means that the daemon has stored the job; otherwise at\n"
    "says why not and exits with 1. A job for the current minute (now) starts at\n"
    "the daemon's next tick.\n"
    "\n"
    "The daemon's channel is looked for in $TAVO2_PIPE_DIR, else\n"
    "$XDG_RUNTIME_DIR/tavo2, else /tmp/tavo2-<uid>. See tavo2-at(1).\n";

int list_only = 0;
platform::PipeClient hpPipe;
char data[kMessageSize];  // one message: a text of at most 80 characters and its NUL

int open_pipe() {
  hpPipe.set_time_limit(kAnswerTimeLimitMs);
  return hpPipe.open();
}

// "Failed to open named pipe", and the reason when the pipe directory or the server
// was refused: without it the user could not tell a refused directory from a
// daemon that does not run.
void report_open_failure() {
  printf("Failed to open named pipe \"%s\"\n", kPipeName);
  if (!hpPipe.problem().empty())
    printf("%s\n", hpPipe.problem().c_str());
}

// Fills `data` with `text` and zero bytes after it, for the 81-byte messages.
void fill_message(const char* text) {
  memset(data, 0, sizeof data);
  copy_bounded(data, sizeof data, text);
}

int list_jobs() {
  if (open_pipe() != 0) {
    report_open_failure();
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

// Copies the words after the options into the table, lower-cased for the time
// expression and the session words, with the empty row after the last. Input the
// table cannot hold is refused, never cut: more than 9 words, or a word of more
// than 79 characters.
bool fill_words(int argc, char** argv, int first, WordTable& opts) {
  const int count = argc - first;
  if (count > kWordRows - 1) {
    printf("Too many words: at most %d may follow the options\n", kWordRows - 1);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const char* arg = argv[first + i];
    if (!copy_bounded(opts[i], sizeof opts[i], arg)) {
      printf("Word too long (more than %d characters): %s\n", kWordSize - 1, arg);
      return false;
    }
    for (char* c = opts[i]; *c != '\0'; ++c) {
      if (*c >= 'A' && *c <= 'Z')
        *c = static_cast<char>(*c - 'A' + 'a');
    }
  }
  opts[count][0] = '\0';
  return true;
}

// Reads the daemon's answer to a submitted line and reports it: "complete!" only
// when the daemon says that the line is in the schedule file.
int report_answer() {
  std::size_t count = 0;
  const int rc = hpPipe.read(data, kMessageSize, &count);
  hpPipe.close();
  if (rc == platform::kTimeout) {
    printf("\nNo answer from the daemon within %u seconds; the job may not be stored\n",
           kAnswerTimeLimitMs / 1000);
    return 1;
  }
  if (rc == platform::kPipeNotConnected) {
    printf("\nThe daemon ended the connection without an answer; the job may not be stored\n");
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
  const int len = static_cast<int>(std::min(strnlen(data, count), std::size_t{kMessageSize - 1}));
  if (len == static_cast<int>(strlen(kAnswerStored)) && memcmp(data, kAnswerStored, len) == 0) {
    printf("complete!\n");
    return 0;
  }
  printf("\nThe daemon did not store the job: %.*s\n", len, data);
  return 1;
}

int submit_job(int argc, char** argv, int first) {
  WordTable opts;
  if (!fill_words(argc, argv, first, opts))
    return 1;

  const std::time_t now = std::time(nullptr);
  const struct tm* local = std::localtime(&now);
  if (local == nullptr) {
    printf("Cannot read the local time\n");
    return 1;
  }
  const struct tm lt2 = *local;
  struct tm lt1;
  int stop = 0;
  if (!parse_time(opts, lt2, &lt1, &stop))
    return 1;
  int row = stop;

  // The session words are read without regard to case and written lower-cased;
  // the command and its arguments go as typed: on this file system Report.sh and
  // report.sh are two files.
  std::string line = time_fields(lt1);
  static const char* const missing[] = {"missing type\n", "missing priority\n",
                                        "missing visibility\n", "missing command\n"};
  constexpr int kSessionWords = 3;
  for (int i = 0; i < 4; ++i, ++row) {
    if (opts[row][0] == '\0') {
      printf("%s", missing[i]);
      return 1;
    }
    line += i < kSessionWords ? opts[row] : argv[first + row];
    line += ' ';
  }
  for (; opts[row][0] != '\0'; ++row) {
    line += argv[first + row];
    line += ' ';
  }

  // The daemon reads 81-byte messages: a longer line would be cut or lost there.
  if (!copy_bounded(data, sizeof data, line.c_str())) {
    printf("AT line too long (%zu characters, at most %d): \"%s\"\n", line.size(), kMessageSize - 1,
           line.c_str());
    return 1;
  }

  // A moment that never comes (no such date or time, or a minute already past) is
  // refused before anything is sent: its job would never start, or start at a
  // time that nobody asked for.
  if (const std::string refused = refusal(opts, stop, lt1, lt2); !refused.empty()) {
    printf("%s\n", refused.c_str());
    return 1;
  }

  printf("submitting \"%s\"...", data);
  fflush(stdout);
  if (open_pipe() != 0) {
    report_open_failure();
    return 1;
  }
  if (hpPipe.write(data, strlen(data) + 1) != 0) {
    hpPipe.close();
    printf("\nError in DosWrite() to \"%s\" pipe\n", kPipeName);
    return 1;
  }
  if (report_answer() != 0)
    return 1;
  printf("job due %s\n", describe_moment(lt1).c_str());
  return 0;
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
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("%s%s", kUsage, kHelp);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("tavo2-at %s\n", TAVO2_VERSION);
      return 0;
    }
    for (const char* c = argv[i] + 1; *c != '\0'; ++c) {
      if (*c == 'l') {
        list_only = 1;
      } else if (*c != 'm') {
        printf("Invalid command line option: %s\n", argv[i]);
        printf("%s", kUsage);
        return 1;
      }
    }
  }
  if (list_only)
    return list_jobs();
  if (i == argc) {
    printf("Missing time/date/increment values\n");
    printf("%s", kUsage);
    return 1;
  }
  return submit_job(argc, argv, i);
}

}  // namespace tavo2
