#include "daemon/jobs.h"

namespace tavo2 {

PROCESS* procHead = nullptr;
PROCESS* atHead = nullptr;
int32_t total_PM = 0;
int32_t total_OS2 = 0;
int32_t total_VDM = 0;
std::recursive_mutex schedule_mutex;
Arrivals arrivals;

PROCESS* killProc(PROCESS* proc) {
  delete[] proc->origline;
  delete proc;
  return nullptr;
}

void free_memory() {
  for (PROCESS** head : {&procHead, &atHead}) {
    PROCESS* proc = *head;
    while (proc != nullptr) {
      PROCESS* next = proc->next;
      killProc(proc);
      proc = next;
    }
    *head = nullptr;
  }
}

}  // namespace tavo2
