// The job lists: periodic entries in procHead, AT entries in atHead, both in the
// order of their lines in the schedule file.
#ifndef TAVO2_DAEMON_JOBS_H_
#define TAVO2_DAEMON_JOBS_H_

#include <cstdint>
#include <mutex>

#include "daemon/arrivals.h"
#include "include/tavo2.h"

namespace tavo2 {

/// Heads of the two lists. Only the main thread creates, links and frees records,
/// and only while it holds schedule_mutex; another thread reads the lists only
/// while it holds schedule_mutex.
extern PROCESS* procHead;
extern PROCESS* atHead;

/// Periodic entries by session type. (Wider than the lists' 16-bit codes, so that
/// a schedule of more than 32767 entries is still counted right.)
extern int32_t total_PM;
extern int32_t total_OS2;
extern int32_t total_VDM;

/// The exclusion between the daemon's threads around the schedule file and the job
/// lists: the main thread holds it while it reads or rewrites the file and replaces
/// the lists; the pipe thread while it appends to the file or walks the AT list.
/// Recursive, because a fatal end inside a reading runs the exit routines on the
/// same thread, and they take it again. The log has a lock of its own, taken inside
/// this one and never around it.
extern std::recursive_mutex schedule_mutex;
using ScheduleLock = std::lock_guard<std::recursive_mutex>;

/// The lines that came on the channel, until the lists hold them, and the late
/// ones among them. Under schedule_mutex.
extern Arrivals arrivals;

/// Frees `proc` and its line copy; does not unlink it. Returns null.
PROCESS* killProc(PROCESS* proc);

/// Frees both lists and leaves both heads null. The counters stay as they are.
void free_memory();

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBS_H_
