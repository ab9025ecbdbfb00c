// One process per resource: a lock on a file, held for the life of the process.
#ifndef TAVO2_PLATFORM_INSTANCE_H_
#define TAVO2_PLATFORM_INSTANCE_H_

#include <string>

namespace platform {

/// Takes an exclusive lock on the file `name` (host form) and holds it until the
/// process ends, however it ends: the system releases it, so a holder that was
/// killed leaves nothing that stops the next one. The file is left in place and
/// holds the holder's process id, for people; the lock alone decides. The lock is
/// not inherited by started programs.
///
/// Only the process's own user and root can open the file, so no other user can
/// take a lock on it that keeps the daemon out: it is created owner-only (mode
/// 0600). What else stands under the name (a file that others may open, one of
/// another user, one with a second hard link, a symbolic link, a FIFO or another
/// file that is not a regular one) is never written nor followed: it is replaced
/// by a fresh owner-only file in one step. (This is the door's policy of
/// platform/safefile.h, with a lock that lasts as long as the process.) A lock on
/// the old file counts only when it is a write lock on a file of the process's own
/// user or root that others may not write to: a daemon holds nothing else.
///
/// Returns 0 when this process holds the lock now (also when it held it before).
/// Returns EAGAIN when another process holds it, with that process's id in
/// `*holder` (0 when the system does not tell it). Otherwise returns the error
/// number of the failed open, lock or replacement, and nothing is held;
/// `*problem` then says in one sentence (without the name) what stands under the
/// name when that is why, and is empty otherwise.
int hold_lock_file(const char* name, long* holder, std::string* problem);

}  // namespace platform

#endif  // TAVO2_PLATFORM_INSTANCE_H_
