#include "platform/console.h"

#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

namespace platform {

bool console_is_utf8() {
  // Ask the user's locale without leaving it in force: the rest of the program
  // formats in the "C" locale.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    return false;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  bool utf8 =
      codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
  freelocale(loc);
  return utf8;
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool read_input_line(std::string* line) {
  // A byte at a time, past no line end: what follows the answer stays unread for
  // the next question. An answer is short: what a line holds past 1024 bytes is
  // read and dropped.
  constexpr std::size_t kMaxAnswer = 1024;
  line->clear();
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0)
      return false;  // EINTR included: a noted signal ends the wait
    if (n == 0)
      return !line->empty();
    if (c == '\n')
      return true;
    if (line->size() < kMaxAnswer)
      line->push_back(c);
  }
}

}  // namespace platform
