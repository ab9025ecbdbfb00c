/*
 * Passes service state to systemd and reads the systemd watchdog interval, in milliseconds.
 */
#include "platform/service.h"

#include <systemd/sd-daemon.h>

namespace platform {

bool notify_service(const std::string& state) {
  // sd_notify returns 0 when no notification socket is set and a negative number on error, and
  // both give false.
  return sd_notify(0, state.c_str()) > 0;
}

uint64_t watchdog_interval_ms() {
  uint64_t usec = 0;
  // Gives 0 when no watchdog is enabled; microseconds round down, so 1500 becomes 1.
  return sd_watchdog_enabled(0, &usec) > 0 ? usec / 1000 : 0;
}

}  // namespace platform
