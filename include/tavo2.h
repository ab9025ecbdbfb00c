// Names shared by the daemon (tavo2) and the client (at): the job record, the
// message channel and the AT date and time forms.
#ifndef TAVO2_INCLUDE_TAVO2_H_
#define TAVO2_INCLUDE_TAVO2_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavo2 {

/// The message channel on which the daemon takes one-shot jobs. Messages name it
/// by this text; platform/pipe.h says where it lives on the host.
inline constexpr char kPipeName[] = "\\pipe\\TAVO2AT";

/// A message on the channel: a text of at most 80 characters and its NUL.
inline constexpr int kMessageSize = 81;

/// The daemon's answer to a submitted line once the line is in the schedule file.
/// Any other answer text says why the line is not there.
inline constexpr char kAnswerStored[] = "stored";

/// Session types, as stored in PROCESS::type.
inline constexpr int16_t kTypeVDM = 0;
inline constexpr int16_t kTypeOS2 = 1;
inline constexpr int16_t kTypePM = 2;

/// Copies `src` into the buffer `dst` of `size` bytes, cut to `size` - 1
/// characters and always terminated. Returns false when it had to cut.
inline bool copy_bounded(char* dst, std::size_t size, const char* src) {
  std::size_t len = strnlen(src, size);
  bool fits = len < size;
  if (!fits)
    len = size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
  return fits;
}

/// Process identifier of a started job.
using PID = uint32_t;

/// One entry of the schedule file. Periodic entries use the five time lists;
/// AT entries use `date`, `time` and `remove` instead. A time list holds the
/// values its field allows, ended by -1; -1 in element 0 allows every value.
struct tagPROCESS {
  tagPROCESS* next;     ///< next record of the same list, or null
  int16_t minutes[60];  ///< allowed minutes, 0 to 59
  int16_t hours[24];    ///< allowed hours, 0 to 23
  int16_t days[31];     ///< allowed days of the month, 1 to 31
  int16_t months[12];   ///< allowed months, 1 to 12
  int16_t dow[7];       ///< allowed days of the week, 0 (Sunday) to 6
  int16_t type;         ///< kTypeVDM, kTypeOS2 or kTypePM
  int16_t priority;     ///< 0 foreground, 1 background
  int16_t visual;       ///< 0 windowed, 1 full screen (maximized)
  int16_t minimized;    ///< 1: start minimized and in the background
  int16_t cmdfile;      ///< 1: start through the command interpreter
  int16_t drive;        ///< drive to make current, 0 = A; -1 keeps the daemon's
  char path[100];       ///< directory to make current (starts with a backslash), or empty
  char exec[256];       ///< the program's name without drive and absolute directory
  char opts[100];       ///< the arguments joined by single blanks
  char comment[80];     ///< captured comment from above the entry, or empty
  char* origline;       ///< the line as read, without its line end (owned)
  int32_t line;         ///< its line number in the schedule file, from 1
  char date[10];        ///< AT entries: due date, "MM.DD.YY[Y]"
  char time[7];         ///< AT entries: due time, "HH:MM"
  int16_t remove;       ///< AT entries: 1 once started; its line leaves the file
  int32_t as_child;     ///< non-zero: start as a child session (always 0)
  uint32_t sid;         ///< session identifier of the last successful start
  PID pid;              ///< process identifier of the last successful start
};
using PROCESS = tagPROCESS;

}  // namespace tavo2

#endif  // TAVO2_INCLUDE_TAVO2_H_
