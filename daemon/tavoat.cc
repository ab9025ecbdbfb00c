#include "daemon/tavoat.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace tavo2 {

platform::PipeServer& hpPipe = *new platform::PipeServer;
unsigned pipe_pause_ms = 5000;

namespace {

// Serialises the two closers of the channel: a failing pipe thread and atdie.
std::mutex g_close_mutex;

void close_pipe() {
  std::lock_guard<std::mutex> lock(g_close_mutex);
  hpPipe.close();
}

// Ends the pipe thread's service with `code` for the main thread to report.
// The channel goes too, so that clients are told at once instead of waiting.
void fail(int16_t code) {
  at_error = code;
  close_pipe();
}

// What the thread does after a call on the channel.
enum class Next {
  kGoOn,        // the call succeeded
  kClientGone,  // the client went away: drop this connection, serve the next
  kEnd,         // the channel failed: at_error is set, the thread ends
};

// Classifies the result of a call on the channel. A client that vanishes ends
// only its own dialogue; any other failure ends the connection, leaves `type` in
// at_error for the main thread, and ends the thread.
Next check_pipe(int status, int16_t type) {
  if (status == 0)
    return Next::kGoOn;
  if (status == platform::kDiscarded || status == platform::kPipeNotConnected ||
      status == platform::kBrokenPipe) {
    return Next::kClientGone;
  }
  hpPipe.disconnect();
  fail(type);
  return Next::kEnd;
}

// Sends the listing: one line per pending AT entry, or "none". The lines are
// taken under the exclusion and sent after it, so that a slow client never holds
// up the main thread's reloads.
Next send_listing() {
  struct Line {
    char text[kMessageSize];
  };
  std::vector<Line> lines;
  {
    ScheduleLock lock(schedule_mutex);
    for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
      lines.emplace_back();
      listing_line(*proc, lines.back().text);
    }
  }
  if (lines.empty()) {
    char none[kMessageSize] = "none";
    return check_pipe(hpPipe.write(none, sizeof none), -5);
  }
  for (const auto& line : lines) {
    Next next = check_pipe(hpPipe.write(line.text, sizeof line.text), -5);
    if (next != Next::kGoOn)
      return next;
  }
  return Next::kGoOn;
}

// True when `text` holds a character that could make it more than one line.
bool has_control_character(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

// `text` with its control characters shown as "?", for the log.
std::string printable(const char* text) {
  std::string shown(text);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  }
  return shown;
}

// Appends `text` to the schedule file as a line of its own. A last line without
// a line end gets one first, so the two never run together.
bool append_line(const char* text) {
  FILE* f = fopen(tavo2datfile.c_str(), "a+");
  if (f == nullptr)
    return false;
  bool ok = true;
  if (fseek(f, -1, SEEK_END) == 0 && fgetc(f) != '\n')
    ok = fputc('\n', f) != EOF;
  ok = ok && fprintf(f, "%s\n", text) > 0;
  ok = fflush(f) == 0 && ok;
  return fclose(f) == 0 && ok;
}

// Takes a received line into the schedule file, under the exclusion that keeps
// it away from a reading or rewriting of the file.
void accept_line(const char* text) {
  if (has_control_character(text)) {
    log("Refused entry on AT pipe (control character):\n           \"%s\"\n",
        printable(text).c_str());
    return;
  }
  ScheduleLock lock(schedule_mutex);
  log("Accepted entry on AT pipe:\n           \"%s\"\n", text);
  if (!append_line(text)) {
    printf("ERROR: Cannot append to TAVO2.DAT; entry lost:\n           \"%s\"\n", text);
    log("ERROR: Cannot append to TAVO2.DAT; entry lost:\n           \"%s\"\n", text);
  }
}

}  // namespace

void listing_line(const PROCESS& proc, char (&line)[kMessageSize]) {
  static const char* const kTypes[] = {"VDM ", "OS2 ", "PM "};
  const char* type = proc.type >= 0 && proc.type <= 2 ? kTypes[proc.type] : "";
  std::string text = std::string(proc.date) + " " + proc.time + " " + type +
                     (proc.priority == 0 ? "FG " : "BG ") + (proc.visual == 0 ? "WIND" : "FULL") +
                     (proc.minimized != 0 ? "-" : "") + " " + proc.path + " " + proc.exec + " " +
                     proc.opts;
  memset(line, 0, sizeof line);
  copy_bounded(line, sizeof line, text.c_str());
}

int open_pipe() {
  int rc = hpPipe.create();
  if (rc != 0) {
    std::string path, problem;
    if (platform::pipe_path(&path, &problem) != 0) {
      printf("ERROR: %s\n", problem.c_str());
      log("ERROR: %s\n", problem.c_str());
    }
  }
  return rc;
}

void tavo2at(void* /*unused*/) {
  if (open_pipe() != 0) {
    at_error = -1;
    return;
  }
  const unsigned own_uid = platform::user_id();
  char data[kMessageSize];
  for (;;) {
    memset(data, 0, sizeof data);
    Next next = check_pipe(hpPipe.connect(), -3);
    if (next == Next::kEnd)
      return;
    if (next == Next::kClientGone)
      continue;

    // Another user could run commands as the daemon's user: refuse it unread.
    const unsigned peer = hpPipe.peer_uid();
    if (peer != own_uid) {
      log("Refused connection on AT pipe from user id %u\n", peer);
      if (hpPipe.disconnect() != 0) {
        fail(-6);
        return;
      }
      continue;
    }

    std::size_t count = 0;
    next = hpPipe.admit() == 0 ? check_pipe(hpPipe.read(data, sizeof data, &count), -4)
                               : Next::kClientGone;
    if (next == Next::kEnd)
      return;
    data[kMessageSize - 1] = '\0';  // a message without its NUL is taken as 80 characters
    if (next == Next::kClientGone)
      data[0] = '\0';

    if (strcmp(data, "-l") == 0) {
      if (send_listing() == Next::kEnd)
        return;
      data[0] = '\0';
    }
    if (hpPipe.disconnect() != 0) {
      fail(-6);
      return;
    }
    if (data[0] != '\0')
      accept_line(data);
    platform::sleep_ms(pipe_pause_ms);
  }
}

void atdie() {
  printf("Closing down AT pipe...");
  log("Closing down AT pipe...");
  flush_progress();
  close_pipe();
  printf("done!\n");
  log("done!\n");
}

}  // namespace tavo2
