// The scheduler loop: once a minute, read the schedule file again if it changed
// and start what is due.
#ifndef TAVO2_DAEMON_LOOP_H_
#define TAVO2_DAEMON_LOOP_H_

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "daemon/atrecord.h"
#include "daemon/match.h"
#include "daemon/runs.h"
#include "daemon/store.h"
#include "daemon/tickplan.h"
#include "include/tavo2.h"
#include "platform/clock.h"

namespace tavo2 {

class Clock;
class Launcher;
class Log;
class Metrics;
class Store;
class Supervisor;
enum class PipeFailure : int16_t;  // daemon/tavoat.h

/// The pause before a minute's first start and between two starts, in milliseconds,
/// unless the minute's starts would then not end within the minute.
inline constexpr unsigned kDefaultStartSpacingMs = 500;

/// The scheduler wakes this long after a minute turns, so that it reads the new
/// minute even from a clock that runs a little behind the pause.
inline constexpr unsigned kWakeMarginMs = 200;

/// The starts of a minute end this long before the minute does.
inline constexpr int64_t kMinuteEndMarginMs = 1000;

/// When the AT entry `proc`, which arrived after its minute's matching, was due:
/// its own date and time, at the local offset of `now` (the minute it starts in).
Due late_arrival_due(const PROCESS& proc, const platform::DATETIME& now);

/// Prints and logs the pipe thread's failure `failure` (not kNone).
void report_pipe_failure(PipeFailure failure, Log& out);

/// The pause before the next start: `spacing_ms`, or less when `starts_left` starts
/// (this one included) would then not end by `deadline_ms`; 0 when the deadline
/// has passed.
unsigned start_pause_ms(unsigned spacing_ms, int64_t now_ms, int64_t deadline_ms,
                        std::size_t starts_left);

/// Runs the daemon's minutes: plans the ticks since the last pass, reloads the
/// schedule file when it changed and starts the due entries. Main thread only.
class Scheduler {
 public:
  /// `at_error`: the pipe thread's status (kNone, or the code it left when it
  /// failed), reported once and reset; may be null. `channel`: true while the
  /// daemon serves its channel, on which jobs may come to an empty schedule; null:
  /// no channel.
  Scheduler(Store& store, Clock& clock, Launcher& launcher, Log& out, unsigned start_spacing_ms,
            std::atomic<PipeFailure>* at_error, const std::atomic<bool>* channel = nullptr);

  /// Takes the clock for the first tick: the current minute, or the next one when
  /// the current minute is minute 0 of its hour. Tells the store (before its first
  /// reading).
  void start();

  /// One pass: reports a failure of the pipe thread, then runs every tick due
  /// since the last pass. Returns 0, or the exit code of a fatal condition (which
  /// it has reported): the caller ends the process.
  int pass();

  /// Pauses until just after the next minute begins, or until a line comes on the
  /// channel for the minute already matched (the next pass starts it at once).
  void sleep_to_next_minute();

  /// One tick: clock line, waiting log messages, reload on a change of the schedule
  /// file, then check_launch(). Returns 0 or an exit code.
  int run_tick(const Tick& tick);

  /// Starts every periodic entry due in the tick's minute, then every AT entry
  /// whose date and time are that minute's, that came after its minute's matching,
  /// or (at the first tick after a restart) that was due while the daemon was not
  /// running, each recorded as started before it starts; around a change of
  /// daylight saving time as periodic_start() and at_start() say (match.h).
  /// Removes the started and removed AT entries' lines afterwards. Returns 0 or an
  /// exit code.
  int check_launch(const Tick& tick);

  /// Writes `metrics` to its file after every tick (null: none). Before start().
  void set_metrics(Metrics* metrics) { metrics_ = metrics; }

  /// Tells `supervisor` after every pass that the daemon lives and when it starts
  /// next, and, when it watches, during the pause too, at half its interval
  /// (null: nobody). Before start().
  void set_supervisor(Supervisor* supervisor) { supervisor_ = supervisor; }

 private:
  // One start of a tick: the entry, how it starts, when it was due (for the run
  // records) and the note said before it (why an AT entry starts late).
  struct Start {
    PROCESS* proc;
    TickStart start;
    Due due;
    std::string note;
    std::string stamp;  // the launch line's time in the entry's zone; empty: the tick's
  };

  void report_plan(const TickPlan& plan);
  void pause_before_start(const Tick& tick, std::size_t starts_left);
  // When an entry of `tick` that starts as `start` was due.
  Due due_of(const Tick& tick, const TickStart& start, bool at) const;
  std::string stepped_note(const DueEntry& entry) const;
  // The starts of `tick`, minute `now_key`, in order: the periodic entries (the
  // first `*periodic`), then the AT entries.
  std::vector<Start> due_starts(const Tick& tick, MinuteKey now_key, std::size_t* periodic);
  // The AT starts when lines came late or the daemon was not running: every AT
  // entry in file order, of its own minute (`next` to `end`), late or missed.
  void add_late_at_starts(const Tick& tick, MinuteKey now_key,
                          std::vector<DueEntry>::const_iterator next,
                          std::vector<DueEntry>::const_iterator end, Store::AtMatch& match,
                          std::vector<Start>* due);
  // The tick as the zone of the periodic entry `proc` sees it (its CRON_TZ), and
  // the launch line's time there (empty for the daemon's own zone).
  const Tick& tick_of(const PROCESS& proc, const Tick& tick) const;
  std::string zone_stamp(const PROCESS& proc, const Tick& zone_tick) const;
  // Puts off the start `start` of `tick` by a random delay (RANDOM_DELAY); true
  // when the owed starts changed. The first `owed_before` owed starts were there
  // before this tick's matching (a restart in their minute): while they hold one
  // for the same minute and line, the start is owed already.
  bool delay_start(const Tick& tick, const Start& start, std::size_t owed_before);
  // Starts the delayed starts whose time has come.
  void launch_delayed();
  // At the first tick after a restart: the entries with TAVO2_CATCH_UP=yes that
  // were due after minute `missed_after` (the record's) and before the tick, once
  // each, unless `due` starts them already.
  void add_catch_up_starts(const Tick& tick, MinuteKey missed_after, std::vector<Start>* due);
  // Starts `due` in order, an AT entry recorded as starting first; true when an AT
  // entry started.
  bool launch_starts(const Tick& tick, const std::vector<Start>& due, std::size_t periodic);
  // The last tick again, for the lines that came late for its minute alone.
  int start_arrivals();

  Store& store_;
  Clock& clock_;
  Launcher& launcher_;
  Log& out_;
  const unsigned start_spacing_ms_;
  std::atomic<PipeFailure>* at_error_;
  const std::atomic<bool>* channel_;
  Metrics* metrics_ = nullptr;
  Supervisor* supervisor_ = nullptr;
  OffsetFn offset_;
  TickState state_;
  Reading pass_reading_{};         // the clocks at the start of the pass
  bool worked_ = false;            // the pass started jobs or read the file
  std::vector<uint32_t> scratch_;  // the tick's working memory for due_entries()
  platform::DATETIME dt_{};
  Tick last_tick_{};                   // the last tick run
  bool ticked_ = false;                // last_tick_ holds one
  bool woken_ = false;                 // the pause ended early: a late line came
  bool arrivals_only_ = false;         // the matching starts late lines only
  std::vector<Tick> zone_ticks_;       // the tick under way in each zone of the lists
  std::vector<DelayedStart> delayed_;  // starts waiting for their random delay
  std::mt19937_64 random_;             // chooses the random delays
  bool catch_up_due_ = false;          // an entry with TAVO2_CATCH_UP was due in the tick
  bool lists_had_catch_up_ = false;    // the lists of the last tick held such an entry
  bool reboot_asked_ = false;          // the store has said whether the "@reboot" entries start
};

/// Runs passes, one a minute, for the rest of the process; ends the process when a
/// pass returns an exit code.
[[noreturn]] void scheduler_loop(Scheduler& scheduler);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LOOP_H_
