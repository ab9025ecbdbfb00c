// A periodic entry's time fields: each into the set of values it allows.
#ifndef TAVO2_DAEMON_READER_TIME_H_
#define TAVO2_DAEMON_READER_TIME_H_

#include <cstdint>
#include <string_view>

#include "daemon/reader.h"
#include "daemon/reader_fields.h"
#include "daemon/reader_problems.h"
#include "include/tavo2.h"

namespace tavo2::reading {

// The names of the months and of the weekdays, from the field's first value on.
inline constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                              "aug", "sep", "oct", "nov", "dec", nullptr};
inline constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed",
                                                "thu", "fri", "sat", nullptr};

// The five time fields: the name a message gives each, the size of its list, the
// values it holds, the highest value it may be written with (a weekday's 7 is
// Sunday, 0) and the names of its values, if it has any.
struct TimeField {
  const char* name;
  int size;
  int min, max;
  int top;
  const char* const* names;
};

inline constexpr TimeField kTimeFields[] = {
    {"minute", 60, 0, 59, 59, nullptr},         {"hour", 24, 0, 23, 23, nullptr},
    {"day-of-month", 31, 1, 31, 31, nullptr},   {"month", 12, 1, 12, 12, kMonthNames},
    {"day-of-week", 7, 0, 6, 7, kWeekdayNames},
};

// The bits of the values `first` to `last` (0 <= first <= last <= 63).
constexpr uint64_t span(int first, int last) {
  const uint64_t up_to_last = last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1;
  return up_to_last & ~((uint64_t{1} << first) - 1);
}

/// Reads a time field (not empty) of field `index` of kTimeFields into `*bits`,
/// the set of values it allows (bit v for the value v), and `*star`, true for a
/// field written "*". False with `*fault` saying why the field is refused. Every
/// form of a time field is read here and only here.
bool time_list(std::string_view field, int index, uint64_t* bits, bool* star, TimeFault* fault);

/// The forms that most fields are written in, read at once: a number of one or
/// two digits, or "*". True with the `*bits` and `*star` that time_list() gives;
/// false for every other field (time_list() reads or refuses it). The field is
/// not empty.
bool fast_time_list(std::string_view field, int index, uint64_t* bits, bool* star);

/// Reads the time fields of a periodic entry (`fields` 0 to 4, as many as the
/// line has: a shorter line is refused as incomplete later) into `proc`'s lists
/// and `any`. False once the first fault is reported as that of line `ln`.
bool read_time_fields(PROCESS* proc, const Fields& fields, Reader& reader, int ln);

/// Reads time field `index` of a line into `proc`'s list and `any`, through
/// time_list() alone: for lines whose fields are not found by Fields (cron's
/// form, tabs between fields). False once its fault is reported.
bool read_time_field(PROCESS* proc, std::string_view field, int index, Reader& reader, int ln);

}  // namespace tavo2::reading

#endif  // TAVO2_DAEMON_READER_TIME_H_
