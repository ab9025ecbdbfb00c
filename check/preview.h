// The preview of tavo2-check: when the daemon will start each entry, in the
// order in which it starts them.
#ifndef TAVO2_CHECK_PREVIEW_H_
#define TAVO2_CHECK_PREVIEW_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/schedule.h"
#include "daemon/nextmatch.h"

namespace tavo2::check {

/// Local time against real time. The offsets come from `offset_at` (seconds east
/// of UTC at an instant); the changes between them are found once per year of
/// the span asked about and kept. Two changes are assumed to lie more than two
/// days apart, as in every zone in use.
class Zone {
 public:
  using OffsetFn = std::function<int32_t(int64_t)>;
  explicit Zone(OffsetFn offset_at) : offset_at_(std::move(offset_at)) {}

  /// The instants (seconds since the epoch, at the start of the minute) at which
  /// the local clock shows `m`, earliest first: none when a change of the clock
  /// skips the minute, two when it repeats it. Returns how many.
  int instants(const CivilMinute& m, int64_t out[2]);

  /// The first minute of the new offset after the change of the clock that skips
  /// `m` (call only when instants() found none).
  int64_t end_of_gap(const CivilMinute& m);

  /// The first instant at which the local clock shows `m`, or, for a minute that a
  /// change of the clock skips, the end of that change: where a span given in
  /// local minutes begins.
  int64_t first_instant(const CivilMinute& m);

  /// The local minute at instant `t`.
  CivilMinute local(int64_t t);

  /// Offset at `t`, from the kept changes.
  int32_t offset(int64_t t);

  /// The first instant after `t` at which the offset changes, or INT64_MAX.
  int64_t change_after(int64_t t);

 private:
  struct Change {
    int64_t at;      // first second of the new offset
    int32_t offset;  // seconds east of UTC from `at` on
  };
  void cover(int64_t t);
  void find_stable(int64_t t, int32_t offset);

  OffsetFn offset_at_;
  bool empty_ = true;
  int64_t from_ = 0, until_ = 0;  // span covered: [from_, until_)
  int32_t first_offset_ = 0;      // offset at from_
  std::vector<Change> changes_;
  // Local seconds [stable_from_, stable_until_) lie more than a day from any
  // change: each of them is shown once, `stable_offset_` after UTC.
  int64_t stable_from_ = 0, stable_until_ = 0;
  int32_t stable_offset_ = 0;
};

/// One start of an entry.
struct Start {
  int64_t instant = 0;    ///< the minute in which the daemon starts it
  CivilMinute due;        ///< the minute the entry names (differs when late)
  bool late = false;      ///< made up right after a change of the clock skipped `due`
  bool repeated = false;  ///< a second start in local time that the clock repeats
  bool at = false;        ///< an AT entry
  int line = 0;           ///< line in the schedule file
  const Entry* entry = nullptr;
};

/// Starts in the daemon's order: by minute, then periodic before AT, then in file
/// order.
bool start_before(const Start& a, const Start& b);

/// What to preview.
struct PreviewRequest {
  int64_t from = 0;              ///< first instant (the start of a minute)
  int64_t until = INT64_MAX;     ///< last instant, inclusive
  std::size_t count = SIZE_MAX;  ///< at most this many starts
  int line = 0;                  ///< only the entry on this line; 0: all
};

/// The starts of `schedule`'s entries in the span, in the daemon's order, as the
/// daemon makes them when it ticks every minute on time. Around a change of the
/// local offset the daemon's own tick plan and rule decide (periodic_start(),
/// at_start()): an entry with a fixed minute and hour (and an AT entry) due in
/// local minutes that the change to summer time skips is made up once in the
/// first minute after it, marked late, and does not start again in local time
/// that the change back repeats; an entry with "*" in its minute or hour field
/// runs by the clock as it stands, so nothing is made up for it and it starts in
/// both copies of a repeated hour.
std::vector<Start> preview(const Schedule& schedule, Zone& zone, const PreviewRequest& request);

/// The same starts, handed one by one to `emit` instead of kept; stops early when
/// `emit` returns false.
void preview_each(const Schedule& schedule, Zone& zone, const PreviewRequest& request,
                  const std::function<bool(const Start&)>& emit);

/// The first start of each entry of `schedule`, in the order of its entries, at
/// or after the instant `from`, as preview_each() has it (none for an entry that
/// never starts again): one pass over the entries.
std::vector<std::optional<Start>> next_starts(const Schedule& schedule, Zone& zone, int64_t from);

/// The local minute of `instant` in the zone of `entry` (its CRON_TZ), or in
/// `zone` for an entry without one.
CivilMinute entry_local(Zone& zone, const Entry& entry, int64_t instant);

/// " Europe/Berlin" for an entry with CRON_TZ, else empty.
std::string zone_suffix(const Entry& entry);

/// One line of the preview (an entry with CRON_TZ in its zone's time, the zone
/// named after it; one with RANDOM_DELAY with its window at the end):
/// "Fri 2026-03-13 10:07  line 4  /home/me/backup.sh --full".
std::string format_start(Zone& zone, const Start& start);

/// The same line, appended to `*out` (without a line end).
void append_start(Zone& zone, const Start& start, std::string* out);

/// The grid of starts per hour for the seven days from the local day of
/// `from`: a header line, then one line a day with a column an hour. `line`
/// limits it to the entry on that line (0: all).
std::string week_grid(const Schedule& schedule, Zone& zone, int64_t from, int line);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_PREVIEW_H_
