// Telling a service manager how the daemon is doing: systemd's notification
// protocol, spoken through libsystemd. A process that no service manager started
// with a notification socket (NOTIFY_SOCKET unset) tells nobody, at no cost.
#ifndef TAVO2_PLATFORM_SERVICE_H_
#define TAVO2_PLATFORM_SERVICE_H_

#include <cstdint>
#include <string>

namespace platform {

/// Sends `state`, assignments separated by line feeds ("READY=1\nSTATUS=..."), to
/// the service manager. Returns true when one was told.
bool notify_service(const std::string& state);

/// The interval within which the service manager wants to hear "WATCHDOG=1", in
/// milliseconds, or 0 when it watches for none (WATCHDOG_USEC unset, or meant for
/// another process).
uint64_t watchdog_interval_ms();

}  // namespace platform

#endif  // TAVO2_PLATFORM_SERVICE_H_
