#include "daemon/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "daemon/jobs.h"

namespace tavo2 {

std::string& logname = *new std::string;
MSGSTANDBY* stdbyHead = nullptr;
MSGSTANDBY* thisStdby = nullptr;
const char* const days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
bool console_utf8 = true;
ConsoleMode console_mode = ConsoleMode::terminal;

namespace {

// Guards the standby list and the log file, so that the messages of the two
// threads never interleave. Nothing else is locked while it is held.
std::mutex g_log_mutex;
int g_standby_count = 0;

// Writes and frees the waiting messages, oldest first. Caller holds g_log_mutex.
void write_waiting(FILE* f) {
  while (stdbyHead != nullptr) {
    fputs(stdbyHead->message, f);
    thisStdby = stdbyHead->next;
    delete stdbyHead;
    stdbyHead = thisStdby;
  }
  thisStdby = nullptr;
  g_standby_count = 0;
}

// Keeps the first 80 characters of `text` for later. Caller holds g_log_mutex.
void keep_waiting(const char* text) {
  if (g_standby_count >= kMaxStandby)
    return;
  auto* node = new (std::nothrow) MSGSTANDBY;
  if (node == nullptr)
    return;
  node->next = nullptr;
  copy_bounded(node->message, sizeof node->message, text);
  if (stdbyHead == nullptr) {
    stdbyHead = node;
  } else {
    thisStdby->next = node;
  }
  thisStdby = node;
  ++g_standby_count;
}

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

}  // namespace

void log(const char* format, ...) {
  if (logname.empty())
    return;
  char text[300];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);

  std::lock_guard<std::mutex> lock(g_log_mutex);
  FILE* f = fopen(logname.c_str(), "a");
  if (f == nullptr) {
    keep_waiting(text);
    return;
  }
  write_waiting(f);
  fputs(text, f);
  fclose(f);
}

void flushlog() {
  if (logname.empty())
    return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  FILE* f = fopen(logname.c_str(), "a");
  if (f == nullptr)
    return;
  write_waiting(f);
  fclose(f);
}

bool log_waiting() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return stdbyHead != nullptr;
}

void drop_waiting_messages() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  while (stdbyHead != nullptr) {
    MSGSTANDBY* next = stdbyHead->next;
    delete stdbyHead;
    stdbyHead = next;
  }
  thisStdby = nullptr;
  g_standby_count = 0;
}

void print_box(const char* utf8_line) {
  if (console_utf8) {
    fputs(utf8_line, stdout);
    return;
  }
  const bool ascii = console_mode == ConsoleMode::plain;
  for (const char* p = utf8_line; *p != '\0';) {
    bool replaced = false;
    for (const BoxChar& box : kBoxChars) {
      std::size_t n = strlen(box.utf8);
      if (strncmp(p, box.utf8, n) == 0) {
        putchar(static_cast<unsigned char>(ascii ? box.ascii : box.cp850));
        p += n;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      putchar(static_cast<unsigned char>(*p++));
  }
}

void display_queue() {
  struct Kind {
    int count;
    const char* console;
    const char* log;
  };
  const Kind kinds[] = {
      {total_PM, "Presentation Manager process%s │\n", "Presentation Manager process%s \n"},
      {total_OS2, "OS/2 process%s                 │\n", "OS/2 process%s  \n"},
      {total_VDM, "VDM process%s                  │\n", "VDM process%s  \n"},
  };
  char line[128];
  print_box("┌─ QUEUE ────────────────────────────┐\n");
  log("Queue:\n");
  for (const Kind& kind : kinds) {
    const char* plural = kind.count == 1 ? "  " : "es";
    if (kind.count == 0) {
      print_box("│  no ");
      log(" no ");
    } else {
      snprintf(line, sizeof line, "│ %3d ", kind.count);
      print_box(line);
      log("%3d ", kind.count);
    }
    snprintf(line, sizeof line, kind.console, plural);
    print_box(line);
    log(kind.log, plural);
  }
  log("---------------------------------------------------\n");
  print_box("└────────────────────────────────────┘\n\n");
}

std::string date_stamp(const DATETIME& dt) {
  char text[64];
  snprintf(text, sizeof text, "%s %2d.%02d.%02d @ %02d:%02d", days[dt.weekday % 7], dt.month,
           dt.day, dt.year, dt.hours, dt.minutes);
  return text;
}

void print_clock_line(const DATETIME& dt) {
  if (console_mode == ConsoleMode::plain)
    return;
  printf("%s %2d.%02d.%02d %02d:%02d\r", days[dt.weekday % 7], dt.month, dt.day, dt.year, dt.hours,
         dt.minutes);
  fflush(stdout);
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

void flush_progress() {
  if (console_mode == ConsoleMode::terminal)
    fflush(stdout);
}

}  // namespace tavo2
