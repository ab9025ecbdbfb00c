#include "daemon/tavoat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/log.h"
#include "daemon/store.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace tavo2 {

// What the thread does after a call on the channel.
enum class AtPipe::Next {
  kGoOn,        // the call succeeded
  kClientGone,  // the client went away: drop this connection, serve the next
  kEnd,         // the channel failed: at_error is set, the thread ends
};

namespace {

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

}  // namespace

void AtPipe::close_pipe() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  hpPipe.close();
}

// Ends the pipe thread's service with `code` for the main thread to report.
// The channel goes too, so that clients are told at once instead of waiting.
void AtPipe::fail(int16_t code) {
  at_error = code;
  close_pipe();
}

// Classifies the result of a call on the channel. A client that vanishes, or that
// runs out of its time limit, ends only its own dialogue (a stalled client is
// logged); any other failure ends the connection, leaves `type` in at_error for
// the main thread, and ends the thread.
AtPipe::Next AtPipe::check_pipe(int status, int16_t type) {
  if (status == 0)
    return Next::kGoOn;
  if (status == platform::kDiscarded || status == platform::kPipeNotConnected ||
      status == platform::kBrokenPipe) {
    return Next::kClientGone;
  }
  if (status == platform::kTimeout) {
    out_.log("Dropped connection on AT pipe: %s within %u ms\n",
             type == -4 ? "no message" : "replies not read", pipe_time_limit_ms);
    return Next::kClientGone;
  }
  hpPipe.disconnect();
  fail(type);
  return Next::kEnd;
}

// Sends the listing: one line per pending AT entry, or "none". The lines are
// taken under the store's lock and sent after it, so that a slow client never
// holds up the main thread's reloads.
AtPipe::Next AtPipe::send_listing() {
  struct Line {
    char text[kMessageSize];
  };
  std::vector<Line> lines;
  store_.list([&lines](const PROCESS& proc) {
    lines.emplace_back();
    listing_line(proc, lines.back().text);
  });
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

// Takes a received line into the schedule file. Returns the answer for the client:
// kAnswerStored once the line is in the file, else the reason it is not.
std::string AtPipe::accept_line(const char* text) {
  if (has_control_character(text)) {
    out_.log("Refused entry on AT pipe (control character):\n           \"%s\"\n",
             printable(text).c_str());
    return "refused: the text holds a control character";
  }
  out_.log("Accepted entry on AT pipe:\n           \"%s\"\n", text);
  if (int err = store_.append(text); err != 0) {
    out_.both("ERROR: Cannot append to TAVO2.DAT; entry lost:\n           \"%s\"\n", text);
    char reason[128];
    return std::string("cannot append to TAVO2.DAT: ") +
           strerror_r(err, reason, sizeof reason);  // the GNU form returns the text
  }
  return kAnswerStored;
}

// Sends `text` as one 81-byte message, zero bytes after the text.
AtPipe::Next AtPipe::send_answer(const std::string& text) {
  char answer[kMessageSize] = {};
  copy_bounded(answer, sizeof answer, text.c_str());
  return check_pipe(hpPipe.write(answer, sizeof answer), -5);
}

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

int AtPipe::open_pipe() {
  int rc = hpPipe.create();
  if (rc != 0) {
    std::string path, problem;
    if (platform::pipe_path(&path, &problem) != 0)
      out_.both("ERROR: %s\n", problem.c_str());
  }
  return rc;
}

void tavo2at(void* pipe) {
  static_cast<AtPipe*>(pipe)->serve();
}

void AtPipe::serve() {
  const int rc = open_pipe();
  if (opened)
    opened();
  if (rc != 0) {
    at_error = -1;
    return;
  }
  hpPipe.set_time_limit(pipe_time_limit_ms);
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
      out_.log("Refused connection on AT pipe from user id %u\n", peer);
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

    if (next == Next::kGoOn) {
      if (strcmp(data, "-l") == 0) {
        next = send_listing();
      } else if (data[0] != '\0') {
        // The answer follows the append: the client says "complete!" only for a
        // line that is in the file. A client that left without reading it (as a
        // client of the older kind does) loses nothing.
        next = send_answer(accept_line(data));
      }
      if (next == Next::kEnd)
        return;
    }
    if (next == Next::kGoOn) {
      // The client has its replies; it closes once it has read them. Waiting for
      // that, and no longer, keeps an orderly end from discarding unread replies.
      hpPipe.end_replies();
      if (hpPipe.wait_for_close(pipe_close_wait_ms) == platform::kTimeout) {
        out_.log("Dropped connection on AT pipe: not closed within %u ms\n", pipe_close_wait_ms);
      }
    }
    if (hpPipe.disconnect() != 0) {
      fail(-6);
      return;
    }
  }
}

void AtPipe::close_down() {
  out_.both("Closing down AT pipe...");
  out_.flush_progress();
  close_pipe();
  out_.both("done!\n");
}

void atdie(void* pipe) {
  static_cast<AtPipe*>(pipe)->close_down();
}

}  // namespace tavo2
