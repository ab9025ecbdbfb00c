#include "daemon/launch.h"

#include <cstdio>

#include "daemon/log.h"

namespace tavo2 {

const char* comspec = nullptr;

void launch_app(PROCESS* /*proc*/) {
  // Jobs are not started yet: the announced line only gets its end.
  printf("\n");
  log("\n");
}

}  // namespace tavo2
