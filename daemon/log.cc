#include "daemon/log.h"

#include <errno.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "calendar/calendar.h"
#include "daemon/joboutput.h"
#include "daemon/jobs.h"
#include "platform/files.h"
#include "platform/safefile.h"

namespace tavo2 {

namespace {

// The console's box characters: UTF-8 in the source, code page 850 on the wire
// when the console is not UTF-8; plain ASCII of the same width in plain mode.
struct BoxChar {
  const char* utf8;
  char cp850;
  char ascii;
};
constexpr BoxChar kBoxChars[] = {
    {"┌", '\xDA', '+'}, {"─", '\xC4', '-'}, {"┐", '\xBF', '+'}, {"│", '\xB3', '|'},
    {"├", '\xC3', '+'}, {"┤", '\xB4', '+'}, {"└", '\xC0', '+'}, {"┘", '\xD9', '+'},
};

// The whole text that `format` makes of `ap`.
std::string formatted(const char* format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int len = vsnprintf(nullptr, 0, format, ap);
  std::string text(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

std::string log_text(std::string_view message) {
  std::string_view kept = message.substr(0, std::min<std::size_t>(message.size(), kMaxLogMessage));
  const bool cut = kept.size() < message.size();
  const bool ends_line = !message.empty() && message.back() == '\n';
  if (cut && ends_line)
    kept.remove_suffix(1);  // room for the line end that was cut off
  std::string out;
  out.reserve(kept.size() + 8);
  // The line ends stay; every other byte that is not printable text is escaped.
  for (std::size_t pos = 0; pos <= kept.size();) {
    std::size_t end = kept.find('\n', pos);
    if (end == std::string_view::npos)
      end = kept.size();
    append_safe(kept.substr(pos, end - pos), &out);
    if (end < kept.size())
      out += '\n';
    pos = end + 1;
  }
  if (cut && ends_line)
    out += '\n';
  return out;
}

ConsoleMode choose_console_mode(const char* setting, bool stdout_is_terminal, bool* valid) {
  *valid = true;
  if (setting != nullptr && strcmp(setting, "terminal") == 0)
    return ConsoleMode::terminal;
  if (setting != nullptr && strcmp(setting, "plain") == 0)
    return ConsoleMode::plain;
  if (setting != nullptr && setting[0] != '\0')
    *valid = false;
  return stdout_is_terminal ? ConsoleMode::terminal : ConsoleMode::plain;
}

Log::Log(std::string logname, FILE* console) : logname_(std::move(logname)), console_(console) {}

Log::~Log() {
  drop_waiting_messages();
}

// Keeps the first 80 characters of `text` for later. Caller holds mutex_.
void Log::keep_waiting(const char* text) {
  if (standby_count_ >= kMaxStandby)
    return;
  auto* node = new (std::nothrow) MSGSTANDBY;
  if (node == nullptr)
    return;
  node->next = nullptr;
  // A message cut here keeps its line end: the next one starts a line of its own.
  if (!copy_bounded(node->message, sizeof node->message, text) && text[strlen(text) - 1] == '\n')
    node->message[sizeof node->message - 2] = '\n';
  if (stdbyHead == nullptr) {
    stdbyHead = node;
  } else {
    thisStdby->next = node;
  }
  thisStdby = node;
  ++standby_count_;
}

void Log::log(const char* format, ...) {
  if (logname_.empty())
    return;
  va_list ap;
  va_start(ap, format);
  const std::string message = formatted(format, ap);
  va_end(ap);
  const std::string logged = log_text(message);
  const char* text = logged.c_str();
  if (gathering()) {
    held_log_.emplace_back(text);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!write_log(text))
    keep_waiting(text);
}

bool Log::write_log(std::string_view text) {
  std::string all;
  for (MSGSTANDBY* m = stdbyHead; m != nullptr; m = m->next) all += m->message;
  all += text;
  // Whole or not at all: on a full disk (or one that fails) the messages wait, and
  // no piece of them is written twice.
  const platform::FileError e = platform::append_own_file(logname_, all, true);
  if (e) {
    if (!log_refused_) {
      // Said once, when the log stops being written; again only after it was
      // written in between.
      log_refused_ = true;
      // On the console as any other message: it never splits another thread's line.
      const std::string warning = "WARNING: Cannot write the log " + logname_ + ": " +
                                  e.with_remedy(logname_) +
                                  "; its messages wait until it can be written\n";
      put_console(warning.c_str());
    }
    return false;
  }
  log_refused_ = false;
  while (stdbyHead != nullptr) {
    thisStdby = stdbyHead->next;
    delete stdbyHead;
    stdbyHead = thisStdby;
  }
  thisStdby = nullptr;
  standby_count_ = 0;
  return true;
}

Log::LineHold::LineHold(Log* log) : log_(log) {
  log->line_mutex_.lock();
  log->line_owner_.store(std::this_thread::get_id());
}

Log::LineHold& Log::LineHold::operator=(LineHold&& other) noexcept {
  if (this != &other) {
    unlock();
    log_ = other.log_;
    other.log_ = nullptr;
  }
  return *this;
}

void Log::LineHold::unlock() {
  if (log_ != nullptr)
    log_->release_line();
  log_ = nullptr;
}

void Log::release_line() {
  // Under deferred_mutex_: a thread that keeps its text while the line is held
  // either finds it kept before this, and it goes out here, or finds the line
  // free afterwards, and writes it itself.
  std::lock_guard<std::mutex> lock(deferred_mutex_);
  if (!deferred_console_.empty()) {
    fputs(deferred_console_.c_str(), console_);
    deferred_console_.clear();
  }
  line_owner_.store(std::thread::id());
  line_mutex_.unlock();
}

void Log::put_console(const char* text) {
  if (gathering() && console_mode_ == ConsoleMode::plain) {
    held_console_ += text;
    return;
  }
  if (line_owner_.load() == std::this_thread::get_id()) {
    fputs(text, console_);
    return;
  }
  // Another thread's line is never split: while it is held the text waits for
  // its end (and the line lock is not waited for, so that no thread that holds
  // another lock waits here for the line).
  {
    std::lock_guard<std::mutex> lock(deferred_mutex_);
    deferred_console_ += text;
  }
  if (line_mutex_.try_lock()) {
    line_owner_.store(std::this_thread::get_id());
    release_line();
  }
}

void Log::print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = formatted(format, ap);
  va_end(ap);
  put_console(text.c_str());
}

void Log::both(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = formatted(format, ap);
  va_end(ap);
  put_console(text.c_str());
  log("%s", text.c_str());
}

Log::Gathering::Gathering(Log* log) : log_(log) {
  if (log->console_mode_ == ConsoleMode::terminal)
    line_ = log->hold_line();
  log->gatherer_.store(std::this_thread::get_id());
}

void Log::end_gathering() {
  write_gathered();
  gatherer_.store(std::thread::id());
}

void Log::write_gathered() {
  if (!gathering())
    return;
  if (!held_console_.empty()) {
    auto hold = hold_line();
    fputs(held_console_.c_str(), console_);
    held_console_.clear();
  }
  if (held_log_.empty())
    return;
  std::string all;
  for (const std::string& message : held_log_) all += message;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!write_log(all)) {
    for (const std::string& message : held_log_) keep_waiting(message.c_str());
  }
  held_log_.clear();
}

void Log::flush_console() {
  fflush(console_);
}

void Log::write_lines(std::string_view lines) {
  auto hold = hold_line();
  fwrite(lines.data(), 1, lines.size(), console_);
  fflush(console_);
  if (logname_.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (write_log(lines))
    return;
  for (std::size_t pos = 0; pos < lines.size();) {
    std::size_t end = lines.find('\n', pos);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    char message[81];
    const std::size_t n = std::min<std::size_t>(end - pos, sizeof message - 1);
    memcpy(message, lines.data() + pos, n);
    message[n] = '\0';
    keep_waiting(message);
    pos = end;
  }
}

void Log::flush_progress() {
  if (console_mode_ == ConsoleMode::terminal)
    fflush(console_);
}

void Log::flushlog() {
  if (logname_.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  write_log({});
}

bool Log::log_waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdbyHead != nullptr;
}

std::vector<std::string> Log::waiting_messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  for (MSGSTANDBY* m = stdbyHead; m != nullptr; m = m->next) all.emplace_back(m->message);
  return all;
}

void Log::drop_waiting_messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (stdbyHead != nullptr) {
    MSGSTANDBY* next = stdbyHead->next;
    delete stdbyHead;
    stdbyHead = next;
  }
  thisStdby = nullptr;
  standby_count_ = 0;
}

void Log::print_box(const char* utf8_line) {
  if (console_utf8_) {
    fputs(utf8_line, console_);
    return;
  }
  const bool ascii = console_mode_ == ConsoleMode::plain;
  for (const char* p = utf8_line; *p != '\0';) {
    bool replaced = false;
    for (const BoxChar& box : kBoxChars) {
      std::size_t n = strlen(box.utf8);
      if (strncmp(p, box.utf8, n) == 0) {
        fputc(static_cast<unsigned char>(ascii ? box.ascii : box.cp850), console_);
        p += n;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      fputc(static_cast<unsigned char>(*p++), console_);
  }
}

void Log::print_clock_line(const DATETIME& dt) {
  if (console_mode_ == ConsoleMode::plain)
    return;
  fprintf(console_, "%s %2d.%02d.%02d %02d:%02d\r", kWeekdayNames[dt.weekday % 7], dt.month, dt.day,
          dt.year, dt.hours, dt.minutes);
  fflush(console_);
}

void display_queue(Log& out, const JobLists& jobs) {
  struct Kind {
    int count;
    const char* console;
    const char* log;
  };
  const Kind kinds[] = {
      {jobs.total_PM, "Presentation Manager process%s │\n", "Presentation Manager process%s \n"},
      {jobs.total_OS2, "OS/2 process%s                 │\n", "OS/2 process%s  \n"},
      {jobs.total_VDM, "VDM process%s                  │\n", "VDM process%s  \n"},
  };
  char line[128];
  auto hold = out.hold_line();  // the box is printed in pieces
  out.print_box("┌─ QUEUE ────────────────────────────┐\n");
  out.log("Queue:\n");
  for (const Kind& kind : kinds) {
    const char* plural = kind.count == 1 ? "  " : "es";
    if (kind.count == 0) {
      out.print_box("│  no ");
      out.log(" no ");
    } else {
      snprintf(line, sizeof line, "│ %3d ", kind.count);
      out.print_box(line);
      out.log("%3d ", kind.count);
    }
    snprintf(line, sizeof line, kind.console, plural);
    out.print_box(line);
    out.log(kind.log, plural);
  }
  out.log("---------------------------------------------------\n");
  out.print_box("└────────────────────────────────────┘\n\n");
}

std::string date_stamp(const DATETIME& dt) {
  char text[64];
  snprintf(text, sizeof text, "%s %2d.%02d.%02d @ %02d:%02d", kWeekdayNames[dt.weekday % 7],
           dt.month, dt.day, dt.year, dt.hours, dt.minutes);
  return text;
}

}  // namespace tavo2
