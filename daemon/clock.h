// The clock the scheduler runs by: the calendar time, a clock that only runs
// forward, the local time zone, and pauses. Tests move a fake one by hand.
#ifndef TAVO2_DAEMON_CLOCK_H_
#define TAVO2_DAEMON_CLOCK_H_

#include <cstdint>

#include "platform/clock.h"

namespace tavo2 {

/// One look at both clocks.
struct Reading {
  int64_t utc_ms = 0;   ///< calendar time, milliseconds since 1970-01-01 00:00 UTC
  int64_t mono_ms = 0;  ///< the forward-only clock, milliseconds from any start
};

class Clock {
 public:
  virtual ~Clock() = default;
  /// Reads both clocks.
  virtual Reading now() = 0;
  /// The local time zone's offset from UTC at `utc_sec`, in seconds east.
  virtual int32_t utc_offset(int64_t utc_sec) = 0;
  /// Pauses for `ms` milliseconds (a termination request may end the process here).
  virtual void sleep_ms(unsigned ms) = 0;
  /// As sleep_ms(), ended early by wake() (from any thread): true then. A wake()
  /// that comes while no pause runs ends the next one at once.
  virtual bool sleep_or_wake_ms(unsigned ms) {
    sleep_ms(ms);
    return false;
  }
  /// Ends the pause of sleep_or_wake_ms() (see there).
  virtual void wake() {}
};

/// The host's clocks.
class SystemClock : public Clock {
 public:
  static constexpr int64_t kMaxReadingSpreadMs = 100;

  /// Reads the calendar clock between two readings of the forward-only clock, so
  /// that a pause of the thread between the two calls does not look like a clock
  /// that was set; tries again when the two readings lie far apart.
  Reading now() override {
    for (int tries = 1;; ++tries) {
      const int64_t before = platform::monotonic_ms();
      const int64_t utc = platform::utc_now_ms();
      const int64_t after = platform::monotonic_ms();
      if (after - before <= kMaxReadingSpreadMs || tries == 3)
        return {utc, before + (after - before) / 2};
    }
  }
  int32_t utc_offset(int64_t utc_sec) override { return platform::utc_offset(utc_sec); }
  void sleep_ms(unsigned ms) override { platform::sleep_ms(ms); }
  bool sleep_or_wake_ms(unsigned ms) override { return platform::sleep_ms(ms, wake_); }
  void wake() override { wake_.raise(); }

 private:
  platform::WakeEvent wake_;
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CLOCK_H_
