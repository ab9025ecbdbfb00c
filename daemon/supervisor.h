// What the daemon tells the service manager that runs it: that it is ready, what
// it will do next, that it still lives, and that it stops.
#ifndef TAVO2_DAEMON_SUPERVISOR_H_
#define TAVO2_DAEMON_SUPERVISOR_H_

#include <cstdint>
#include <string>

#include "daemon/jobs.h"
#include "platform/clock.h"

namespace tavo2 {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  /// How often the service manager wants to hear that the daemon lives, in
  /// milliseconds; 0: it does not watch.
  virtual uint64_t watchdog_ms() const = 0;
  /// Sends assignments separated by line feeds ("READY=1", "STATUS=...",
  /// "WATCHDOG=1", "STOPPING=1"). Safe from any thread.
  virtual void notify(const std::string& state) = 0;
};

/// systemd, through platform/service.h. Made only when the daemon was started with
/// a notification socket.
class ServiceManager : public Supervisor {
 public:
  ServiceManager();
  uint64_t watchdog_ms() const override { return watchdog_ms_; }
  void notify(const std::string& state) override;

 private:
  const uint64_t watchdog_ms_;
};

/// The status line for the service manager: "Next start Fri 2026-03-13 10:45, line
/// 3: backup.sh", the first start after the local minute `now` among the entries
/// of `jobs` (within a year; local calendar minutes), or "No start within a year".
std::string next_start_status(const JobLists& jobs, const platform::DATETIME& now);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_SUPERVISOR_H_
