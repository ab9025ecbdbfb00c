// The rules of a time zone of the zone database, read from its file (the TZif
// format: the offsets in force between the changes it lists, and a rule in the
// form of the TZ variable for the years after the last of them).
//
//   file    = header data-v1 [header data-v2 footer]     (version "2" or later:
//                                                         the 64-bit data is read)
//   footer  = LF rule LF
//   rule    = std offset [dst [offset] ["," date ["/" time] "," date ["/" time]]]
//   std     = 3*letter | "<" {letter | digit | "+" | "-"} ">"
//   offset  = ["+" | "-"] hh [":" mm [":" ss]]           (west of UTC, as TZ has it)
//   date    = "M" month "." week "." weekday | "J" day | day
//   time    = ["+" | "-"] hh [":" mm [":" ss]]           (hours up to 167)
#ifndef TAVO2_CALENDAR_ZONERULES_H_
#define TAVO2_CALENDAR_ZONERULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo2 {

/// One change of a zone's offset.
struct OffsetChange {
  int64_t at = 0;      ///< first second (UTC, since 1970) of the new offset
  int32_t before = 0;  ///< offset before it, seconds east of UTC
  int32_t after = 0;   ///< offset from `at` on
};

/// A zone's offsets from UTC at every instant. Pure: made from the file's bytes.
class ZoneRules {
 public:
  /// The rules in the zone file `tzif`, or nothing when it is no such file (with
  /// why in `*error` when not null).
  static std::optional<ZoneRules> parse(std::string_view tzif, std::string* error = nullptr);

  /// A zone of one fixed offset (seconds east of UTC).
  static ZoneRules fixed(int32_t offset);

  /// The offset at `utc_sec`, seconds east of UTC, daylight saving included.
  int32_t offset(int64_t utc_sec) const;

  /// The last change at or before `utc_sec`, or nothing when there was none.
  std::optional<OffsetChange> change_at_or_before(int64_t utc_sec) const;

 private:
  // Reads the footer's rule; false when it is no such rule.
  bool read_rule(std::string_view text);
  // The footer's two changes in `year` (the start of daylight saving first), or
  // none when the rule has no daylight saving.
  int changes_in_year(int64_t year, OffsetChange out[2]) const;

  std::vector<OffsetChange> changes_;  // from the table, in order
  int32_t first_offset_ = 0;           // before the first change
  // The footer: standard and daylight offsets, and when daylight saving starts
  // and ends (a date kind, its numbers, and the local time of day in seconds).
  bool has_rule_ = false;
  bool has_dst_ = false;
  int32_t std_offset_ = 0, dst_offset_ = 0;
  struct When {
    char kind = 'M';  // 'M' month.week.weekday, 'J' day 1..365 without Feb 29, 'N' day 0..365
    int month = 0, week = 0, weekday = 0, day = 0;
    int32_t time = 7200;
  };
  When start_, end_;
};

}  // namespace tavo2

#endif  // TAVO2_CALENDAR_ZONERULES_H_
