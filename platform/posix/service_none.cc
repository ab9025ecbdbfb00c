// A build without libsystemd (-DTAVO2_SYSTEMD=OFF): the daemon tells no service
// manager anything, as when none started it with a notification socket.
#include "platform/service.h"

namespace platform {

bool notify_service(const std::string&) {
  return false;
}

uint64_t watchdog_interval_ms() {
  return 0;
}

}  // namespace platform
