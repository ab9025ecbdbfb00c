// The schedule file reader: TAVO2.DAT into the periodic and AT lists.
#ifndef TAVO2_DAEMON_READER_H_
#define TAVO2_DAEMON_READER_H_

#include <cstdint>
#include <string>

#include "include/tavo2.h"

namespace tavo2 {

/// A line holds at most this many characters in front of its line end.
inline constexpr int kMaxLine = 297;

/// Full host path of the schedule file, in the daemon's start directory. Never
/// destroyed: the pipe thread may still append while the process ends.
extern std::string& tavo2datfile;

/// 0 while reading the periodic section, 1 after the "@" line.
extern int16_t inAT;

/// Why parse_line() returned no record: -1 the line was rejected, -2 no memory.
extern int32_t t2errno;

/// Reads the schedule file into procHead and atHead, in file order, counting the
/// periodic entries in total_PM, total_OS2 and total_VDM. Malformed lines are
/// reported with their line numbers and skipped. The caller holds schedule_mutex,
/// has freed the old lists and set the counters to 0. Ends the process with code 1
/// when the file cannot be opened and with code 2 when memory runs out.
void process_file();

/// Turns one entry line (no line end; cut into fields in place) into a new,
/// unlinked record, reading the section from inAT. Returns null with t2errno -1
/// after reporting a malformed line, or with -2 when memory runs out.
PROCESS* parse_line(char* line, int ln);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_READER_H_
