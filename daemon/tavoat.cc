#include "daemon/tavoat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/jobid.h"
#include "daemon/jobscript.h"
#include "daemon/log.h"
#include "daemon/nextmatch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"
#include "platform/submitter.h"

namespace tavo2 {

// What a dialogue does after a call on its connection.
enum class AtPipe::Next {
  kGoOn,        // the call succeeded
  kClientGone,  // the client went away: drop this connection
  kEnd,         // the channel failed: at_error is set, serving ends
};

namespace {

// A dialogue's thread needs little: its buffers are on the heap.
constexpr std::size_t kDialogueStack = 256 * 1024;

// True when `text` holds a character that could make it more than one line.
bool has_control_character(const std::string& text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

// `text` with its control characters shown as "?", for the log.
std::string printable(std::string shown) {
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  }
  return shown;
}

// The text of a message: up to its first NUL, or the whole message.
std::string message_text(const char* buf, std::size_t count) {
  return std::string(buf, strnlen(buf, count));
}

// The blank-separated words of `text`.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t p = 0;
  for (;;) {
    p = text.find_first_not_of(' ', p);
    if (p == std::string::npos)
      return words;
    std::size_t end = text.find(' ', p);
    if (end == std::string::npos)
      end = text.size();
    words.push_back(text.substr(p, end - p));
    p = end;
  }
}

}  // namespace

const char* pipe_failure_text(PipeFailure failure) {
  switch (failure) {
    case PipeFailure::kOpen:
      return "OPEN FAILED\n";
    case PipeFailure::kConnect:
      return "PIPE CONNECT FAILED\n";
    case PipeFailure::kRead:
      return "PIPE READ FAILED\n";
    case PipeFailure::kWrite:
      return "PIPE WRITE FAILED\n";
    case PipeFailure::kDisconnect:
      return "PIPE DISCONNECT FAILED\n";
    case PipeFailure::kNone:
      break;
  }
  return nullptr;
}

void AtPipe::close_pipe() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  serving = false;
  hpPipe.close();
}

// Ends the service with `code` for the main thread to report (the first failure
// is the one told). The channel goes too, so that clients are told at once
// instead of waiting.
void AtPipe::fail(PipeFailure code) {
  PipeFailure none = PipeFailure::kNone;
  at_error.compare_exchange_strong(none, code);
  close_pipe();
}

// Classifies the result of a call on a connection. A client that vanishes, that
// runs out of its time limit, or that sends a message longer than a request ends
// only its own dialogue (a stalled client is logged, a long message is an ERROR
// in the log); any other failure ends the connection, leaves `type` in at_error for
// the main thread, and ends the service.
AtPipe::Next AtPipe::check_pipe(platform::PipeConnection& conn, int status, PipeFailure type) {
  if (status == 0)
    return Next::kGoOn;
  if (status == platform::kDiscarded || status == platform::kPipeNotConnected ||
      status == platform::kBrokenPipe) {
    return Next::kClientGone;
  }
  if (status == platform::kTimeout) {
    out_.log("Dropped connection on AT pipe: %s within %u ms\n",
             type == PipeFailure::kRead ? "no message" : "replies not read", pipe_time_limit_ms);
    return Next::kClientGone;
  }
  if (status == platform::kMoreData && type == PipeFailure::kRead) {
    // A message longer than any request (the rest of it is lost): this client's
    // dialogue ends unanswered; the channel goes on serving the others.
    out_.log("ERROR: Dropped connection on AT pipe: a message longer than %d bytes\n",
             kRequestSize);
    return Next::kClientGone;
  }
  conn.disconnect();
  fail(type);
  return Next::kEnd;
}

// Sends `text` as one message, with its NUL: whole, or (`short_form`, for a client
// that reads 81 bytes) cut to 80 characters with zero bytes after it.
AtPipe::Next AtPipe::send_text(platform::PipeConnection& conn, const std::string& text,
                               bool short_form) {
  if (short_form) {
    char message[kMessageSize] = {};
    memcpy(message, text.data(), std::min(text.size(), sizeof message - 1));
    return check_pipe(conn, conn.write(message, sizeof message), PipeFailure::kWrite);
  }
  return check_pipe(conn,
                    conn.write(text.c_str(), std::min<std::size_t>(text.size() + 1, kReplySize)),
                    PipeFailure::kWrite);
}

// Sends the listing: one line per pending AT entry, or "none". The lines are
// taken under the store's lock and sent after it, so that a slow client never
// holds up the main thread's reloads.
AtPipe::Next AtPipe::send_listing(platform::PipeConnection& conn) {
  struct Line {
    char text[kMessageSize];
  };
  std::vector<Line> lines;
  store_.list([&lines](const AtPROCESS& proc, JobState) {
    lines.emplace_back();
    listing_line(proc, lines.back().text);
  });
  if (lines.empty()) {
    char none[kMessageSize] = "none";
    return check_pipe(conn, conn.write(none, sizeof none), PipeFailure::kWrite);
  }
  for (const auto& line : lines) {
    Next next = check_pipe(conn, conn.write(line.text, sizeof line.text), PipeFailure::kWrite);
    if (next != Next::kGoOn)
      return next;
  }
  return Next::kGoOn;
}

// Sends the long listing in messages of whole lines, as few as fit, then an empty
// text: the client tells the end of a listing from a daemon that knows none.
AtPipe::Next AtPipe::send_long_listing(platform::PipeConnection& conn) {
  std::vector<std::string> chunks(1);
  store_.list([&chunks](const AtPROCESS& proc, JobState state) {
    std::string line = long_listing_line(proc, state);
    if (chunks.back().size() + line.size() >= static_cast<std::size_t>(kReplySize))
      chunks.emplace_back();
    chunks.back() += line;
  });
  for (const std::string& chunk : chunks) {
    if (chunk.empty())
      continue;
    Next next = check_pipe(conn, conn.write(chunk.data(), chunk.size()), PipeFailure::kWrite);
    if (next != Next::kGoOn)
      return next;
  }
  return send_text(conn, "", false);
}

// The answer to a stored job: kAnswerStored, the job's id and the schedule file,
// each with its NUL; the file only where it fits (`short_form`: 81 bytes).
std::string AtPipe::stored_answer(uint32_t id, bool short_form) const {
  std::string answer = kAnswerStored;
  answer += '\0';
  answer += job_id_text(id);
  const std::string& file = store_.tavo2datfile();
  if (!short_form || answer.size() + 1 + file.size() < static_cast<std::size_t>(kMessageSize)) {
    answer += '\0';
    answer += file;
  }
  return answer;
}

// Takes a received line into the schedule file, and answers: kAnswerStored and
// the job's id once the line is in the file, else the reason it is not. A line
// that came in the older form (`long_form` false) gets its answer in 81 bytes.
AtPipe::Next AtPipe::submit(platform::PipeConnection& conn, const std::string& text, bool long_form,
                            bool mail) {
  std::string answer;
  if (has_control_character(text)) {
    out_.log("Refused entry on AT pipe (control character):\n           \"%s\"\n",
             printable(text).c_str());
    answer = "refused: the text holds a control character";
  } else {
    const Submission s = store_.submit(text, mail);
    if (s.stored) {
      answer = stored_answer(s.id, !long_form);
    } else {
      answer = s.reason;
    }
  }
  return send_text(conn, answer, !long_form);
}

// Reads a job's script, in texts up to an empty one, after the line's first
// words `words` (date, time, session words), and answers as a submission: the
// script is kept beside the schedule and the line that runs it appended.
AtPipe::Next AtPipe::take_script(platform::PipeConnection& conn, const std::string& words,
                                 bool mail) {
  std::vector<char> buf(kRequestSize);
  std::string script;
  for (;;) {
    std::size_t count = 0;
    Next next = check_pipe(conn, conn.read(buf.data(), buf.size(), &count), PipeFailure::kRead);
    if (next != Next::kGoOn)
      return next;
    const std::string text = message_text(buf.data(), count);
    if (text.empty())
      break;
    script += text;
    if (script.size() > kMaxJobScript) {
      out_.log("Refused entry on AT pipe (script larger than %zu bytes)\n", kMaxJobScript);
      return send_text(
          conn,
          "refused: the job's script is larger than " + std::to_string(kMaxJobScript) + " bytes",
          false);
    }
  }
  uint32_t id = 0;
  std::string answer = store_script(words, script, &id, mail);
  if (answer.empty())
    answer = stored_answer(id, false);
  return send_text(conn, answer, false);
}

// Keeps `script` and appends the line that runs it; empty with the job's id in
// `*id`, or the reason it is not stored (and no script is left).
std::string AtPipe::store_script(const std::string& words, const std::string& script, uint32_t* id,
                                 bool mail) {
  if (has_control_character(words))
    return "refused: the text holds a control character";
  const std::string dir = job_scripts_dir(store_.tavo2datfile());
  // A name of its own for each script: the clock's seconds and a count, the next
  // count when a file of that name is there (from a daemon before this one).
  std::string name;
  do {
    name = std::to_string(platform::utc_now_ms() / 1000) + "-" +
           std::to_string(scripts_.fetch_add(1) + 1);
  } while (platform::file_exists((dir + "/" + name).c_str()));
  std::string problem;
  if (write_job_script(dir, name, script, &problem) != 0) {
    out_.both("ERROR: Cannot keep a job's script: %s\n", problem.c_str());
    return "refused: " + problem;
  }
  const std::string path = dir + "/" + name;
  const Submission s = store_.submit(words + kJobShell + " " + path + " ", mail);
  if (!s.stored) {
    platform::remove_file(path);
    return s.reason;
  }
  *id = s.id;
  return std::string();
}

// Removes or shows the jobs whose ids `ids` names, one answer for each.
AtPipe::Next AtPipe::remove_or_show(platform::PipeConnection& conn, const std::string& ids,
                                    bool remove) {
  for (const std::string& word : words_of(ids)) {
    const uint32_t id = parse_job_id(word);
    std::string answer = word + " unknown";
    if (remove && id != 0) {
      std::string reason;
      switch (store_.remove(id, &reason)) {
        case Removal::kRemoved:
          answer = word + " removed";
          break;
        case Removal::kStarted:
          answer = word + " started";
          break;
        case Removal::kFailed:
          answer = word + " failed " + reason;
          break;
        case Removal::kUnknown:
          break;
      }
    } else if (std::string line; id != 0 && store_.show(id, &line)) {
      answer = word + " line " + line;
    }
    if (Next next = send_text(conn, answer, false); next != Next::kGoOn)
      return next;
  }
  return Next::kGoOn;
}

void listing_line(const AtPROCESS& proc, char (&line)[kMessageSize]) {
  static const char* const kTypes[] = {"VDM ", "OS2 ", "PM "};
  const char* type = proc.type >= 0 && proc.type <= 2 ? kTypes[proc.type] : "";
  std::string text = std::string(proc.date) + " " + proc.time + " " + type +
                     (proc.priority == 0 ? "FG " : "BG ") + (proc.visual == 0 ? "WIND" : "FULL") +
                     (proc.minimized != 0 ? "-" : "") + " " + proc.path() + " " + proc.exec() +
                     " " + proc.opts;
  memset(line, 0, sizeof line);
  copy_bounded(line, sizeof line, text.c_str());
}

std::string long_listing_line(const AtPROCESS& proc, JobState state) {
  std::string line = job_id_text(proc.jobid) + "  ";
  MinuteKey key;
  if (at_minute_key(proc.date, proc.time, &key)) {
    append_minute_text(&line, minute_at(key));
  } else {
    line += std::string(proc.date) + " " + proc.time;
  }
  static const char* const kMarks[] = {"", " passed", " started", " never"};
  line += kMarks[static_cast<int>(state)];
  line += " ";
  const std::vector<std::string> words = words_of(proc.origline);
  for (std::size_t i = 2; i < words.size(); ++i) line += " " + words[i];
  return line + "\n";
}

int AtPipe::open_pipe() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (serving)
    return 0;
  hpPipe.set_time_limit(pipe_time_limit_ms);
  int rc = hpPipe.create();
  if (rc != 0) {
    std::string path, problem;
    if (platform::pipe_path(&path, &problem) != 0)
      out_.both("ERROR: %s\n", problem.c_str());
    return rc;
  }
  serving = true;
  write_schedule_note();
  return 0;
}

// Names the schedule file beside the channel, where tavo2-at finds it while the
// daemon is not running, and the time zone in which the daemon reads one-shot
// lines, for tavo2-at to read expressions in (none for a zone without a name, a TZ
// rule). Each note is written whole under a fresh name and renamed into place
// (never through a name planted there); both stay when the daemon ends.
void AtPipe::write_schedule_note() {
  std::string path, problem;
  if (platform::pipe_path(&path, &problem) != 0)
    return;
  const std::string dir = path.substr(0, path.rfind('/'));
  // The reason a note could not be written, or empty.
  auto write_note = [&dir](const char* name, const std::string& line, unsigned mode) {
    platform::ReplaceOptions options;
    options.durable = false;
    options.mode = mode;
    const int err = platform::replace_file(dir + "/" + name, line + "\n", options).code;
    char buf[128];
    return err == 0 ? std::string() : std::string(strerror_r(err, buf, sizeof buf));
  };
  if (const std::string why = write_note(kScheduleNote, store_.tavo2datfile(), 0600);
      !why.empty()) {
    out_.both(
        "WARNING: Cannot write %s/%s (%s); tavo2-at cannot reach the schedule while the "
        "daemon is not running\n",
        dir.c_str(), kScheduleNote, why.c_str());
  }
  const std::string zone = platform::local_zone_name();
  if (zone.empty()) {
    platform::remove_from_directory(dir, kZoneNote);
  } else if (const std::string why = write_note(kZoneNote, zone, 0644); !why.empty()) {
    out_.both("WARNING: Cannot write %s/%s (%s); tavo2-at reads times in its own time zone\n",
              dir.c_str(), kZoneNote, why.c_str());
  }
}

void tavo2at(void* pipe) {
  static_cast<AtPipe*>(pipe)->serve();
}

void AtPipe::lead_thread(void* arg) {
  static_cast<AtPipe*>(arg)->lead();
}

// The channel is served by leaders and followers: the thread that takes a
// connection serves it itself, so that a client is greeted at once, without
// waiting for a thread to be started or woken; before it does, it starts the next
// thread to take connections, which gets going while this one serves.
void AtPipe::serve() {
  if (open_pipe() != 0) {
    PipeFailure none = PipeFailure::kNone;
    at_error.compare_exchange_strong(none, PipeFailure::kOpen);
    return;
  }
  // The first leader gets a dialogue's stack; without a thread to be had, this
  // one takes the connections.
  if (platform::start_thread(lead_thread, this, kDialogueStack) < 0)
    lead();
}

void AtPipe::lead() {
  const unsigned own_uid = platform::user_id();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(dialogues_mutex_);
      dialogue_ended_.wait(lock, [this] { return dialogues_ < max_dialogues_; });
    }
    platform::PipeConnection conn;
    const int rc = hpPipe.connect(&conn);
    if (rc != 0) {
      // Closed from elsewhere (a failed dialogue, the end of the process): nothing
      // more to report.
      if (serving && rc != platform::kDiscarded && rc != platform::kPipeNotConnected)
        fail(PipeFailure::kConnect);
      return;
    }
    // Another user could run commands as the daemon's user: refuse it unread.
    const unsigned peer = conn.peer_uid();
    if (peer != own_uid) {
      out_.log("Refused connection on AT pipe from user id %u\n", peer);
      if (conn.disconnect() != 0) {
        fail(PipeFailure::kDisconnect);
        return;
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(dialogues_mutex_);
      ++dialogues_;
    }
    // The next leader takes the connections from here on; without a thread to be
    // had, this one serves the client and then takes the next, in turn.
    const bool handed_on = platform::start_thread(lead_thread, this, kDialogueStack) >= 0;
    dialogue(conn);
    conn.close();
    {
      std::lock_guard<std::mutex> lock(dialogues_mutex_);
      --dialogues_;
      dialogue_ended_.notify_all();
    }
    if (handed_on)
      return;
  }
}

void AtPipe::dialogue(platform::PipeConnection& conn) {
  // A client that wrote its message and went before its admission (an older one,
  // which reads no answer) cannot take the admission; its message is read all the
  // same, and one that went without a word reads as gone.
  conn.admit();
  std::vector<char> buf(kRequestSize);
  std::size_t count = 0;
  Next next = check_pipe(conn, conn.read(buf.data(), buf.size(), &count), PipeFailure::kRead);
  if (next == Next::kEnd)
    return;
  if (next == Next::kGoOn) {
    const std::string text = message_text(buf.data(), count);
    if (count >= 2 && buf[0] == '\0') {
      // A request of the newer kind; all but the long listing bring their
      // argument in a second message.
      const char verb = buf[1];
      std::string argument;
      const bool mail = verb == kVerbSubmitMail || verb == kVerbScriptMail;
      if (verb == kVerbSubmit || verb == kVerbRemove || verb == kVerbShow || verb == kVerbScript ||
          mail) {
        next = check_pipe(conn, conn.read(buf.data(), buf.size(), &count), PipeFailure::kRead);
        argument = message_text(buf.data(), count);
      }
      if (next == Next::kGoOn) {
        if (verb == kVerbLongList) {
          next = send_long_listing(conn);
        } else if (verb == kVerbSubmit || verb == kVerbSubmitMail) {
          next = submit(conn, argument, true, mail);
        } else if (verb == kVerbScript || verb == kVerbScriptMail) {
          next = take_script(conn, argument, mail);
        } else if (verb == kVerbRemove || verb == kVerbShow) {
          next = remove_or_show(conn, argument, verb == kVerbRemove);
        }
      }
    } else if (text == "-l") {
      next = send_listing(conn);
    } else if (!text.empty()) {
      // The answer follows the append: the client says "complete!" only for a
      // line that is in the file. A client that left without reading it (as a
      // client of the older kind does) loses nothing.
      next = submit(conn, text, false);
    }
    if (next == Next::kEnd)
      return;
  }
  if (next == Next::kGoOn) {
    // The client has its replies; it closes once it has read them. Waiting for
    // that, and no longer, keeps an orderly end from discarding unread replies.
    conn.end_replies();
    if (conn.wait_for_close(pipe_close_wait_ms) == platform::kTimeout) {
      out_.log("Dropped connection on AT pipe: not closed within %u ms\n", pipe_close_wait_ms);
    }
  }
  if (conn.disconnect() != 0)
    fail(PipeFailure::kDisconnect);
}

void AtPipe::close_down() {
  // A job's output line is told before or after this line, never inside it.
  auto line = out_.hold_line();
  out_.both("Closing down AT pipe...");
  out_.flush_progress();
  close_pipe();
  out_.both("done!\n");
}

void atdie(void* pipe) {
  static_cast<AtPipe*>(pipe)->close_down();
}

}  // namespace tavo2
