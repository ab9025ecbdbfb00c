#include "daemon/jobs.h"

#include <initializer_list>

namespace tavo2 {

PROCESS* killProc(PROCESS* proc) {
  delete[] proc->origline;
  delete proc;
  return nullptr;
}

JobLists& JobLists::operator=(JobLists&& other) noexcept {
  if (this != &other) {
    free_memory();
    procHead = other.procHead;
    atHead = other.atHead;
    total_PM = other.total_PM;
    total_OS2 = other.total_OS2;
    total_VDM = other.total_VDM;
    other.procHead = other.atHead = nullptr;
    other.total_PM = other.total_OS2 = other.total_VDM = 0;
  }
  return *this;
}

void JobLists::free_memory() {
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

void JobLists::count_type(int16_t type, int delta) {
  if (type == kTypeVDM)
    total_VDM += delta;
  if (type == kTypeOS2)
    total_OS2 += delta;
  if (type == kTypePM)
    total_PM += delta;
}

}  // namespace tavo2
