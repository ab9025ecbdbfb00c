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

}  // namespace platform
