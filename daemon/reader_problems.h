// Why the reader refuses a line, and how it says so: the problems, their
// messages, and the warnings about lines that are read.
#ifndef TAVO2_DAEMON_READER_PROBLEMS_H_
#define TAVO2_DAEMON_READER_PROBLEMS_H_

#include <string>
#include <string_view>

#include "daemon/reader.h"

namespace tavo2::reading {

// Every reason to reject a line, and the words that name it.
enum Problem {
  kBadType,
  kBadPriority,
  kBadVisual,
  kDateTooLong,
  kTimeTooLong,
  kTooManyValues,
  kIncomplete,
  kLineTooLong,
  kNulCharacter,
  kNoVariableName,
  kBadSetting,  // the text is the fault's detail: why the setting's value is refused
  // Time fields: the text names the field and what was found in it.
  kStep,
  kName,
  kOutOfRange,
  kBackwards,
  kMissingNumber,
  kAfterStar,
  kBadCharacter,
};

// Why a time field is refused: the problem, the part of the field at fault
// (a step, a name, a value and its range, a range, a character) and the field.
struct TimeFault {
  Problem problem = kTooManyValues;
  std::string detail;
  int field = 0;  // index into kTimeFields (daemon/reader_time.h)
};

/// Prints and logs why line `ln` is rejected (on `reader.out`, when not null),
/// and keeps the message in `reader.problems`. `field` is the field as written,
/// shown in parentheses where the problem shows it; a time field's `fault` names
/// the part at fault and the field.
void report(Reader& reader, Problem problem, const char* field, int ln,
            const TimeFault* fault = nullptr);

/// report() with the field as a view. Kept out of line: a refused line is rare,
/// and its message costs a string.
[[gnu::noinline]] void report_field(Reader& reader, Problem problem, std::string_view field,
                                    int ln);

/// Prints and logs a warning about line `ln`, which is read, and keeps it in
/// `reader.warnings`: "WARNING: `what` (`shown`) on line ...".
void warn(Reader& reader, const std::string& what, const std::string& shown, int ln);

}  // namespace tavo2::reading

#endif  // TAVO2_DAEMON_READER_PROBLEMS_H_
