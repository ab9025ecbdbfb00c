// The job lists: periodic entries in procHead, AT entries in atHead, both in the
// order of their lines in the schedule file, with the periodic entries counted by
// session type.
#ifndef TAVO2_DAEMON_JOBS_H_
#define TAVO2_DAEMON_JOBS_H_

#include <cstdint>

#include "include/tavo2.h"

namespace tavo2 {

/// Frees `proc` and its line copy; does not unlink it. Returns null.
PROCESS* killProc(PROCESS* proc);

/// The entries of one reading of the schedule file. Owns its records: they are
/// freed with the value. Moves, never copies.
struct JobLists {
  PROCESS* procHead = nullptr;
  PROCESS* atHead = nullptr;
  /// Periodic entries by session type. (Wider than the lists' 16-bit codes, so that
  /// a schedule of more than 32767 entries is still counted right.)
  int32_t total_PM = 0;
  int32_t total_OS2 = 0;
  int32_t total_VDM = 0;

  JobLists() = default;
  ~JobLists() { free_memory(); }
  JobLists(JobLists&& other) noexcept { *this = static_cast<JobLists&&>(other); }
  JobLists& operator=(JobLists&& other) noexcept;
  JobLists(const JobLists&) = delete;
  JobLists& operator=(const JobLists&) = delete;

  /// Frees both lists and leaves both heads null. The counters stay as they are.
  void free_memory();

  /// Counts a periodic entry of session type `type` (`delta` +1 or -1).
  void count_type(int16_t type, int delta);

  /// True when no periodic entry is counted: the daemon has nothing to do.
  bool nothing_to_do() const { return total_PM == 0 && total_OS2 == 0 && total_VDM == 0; }
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBS_H_
