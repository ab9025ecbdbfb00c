// One process per resource: a lock on a file, held for the life of the process.
#ifndef TAVO2_PLATFORM_INSTANCE_H_
#define TAVO2_PLATFORM_INSTANCE_H_

namespace platform {

/// Takes an exclusive lock on the file `name` (host form; created with mode 0644
/// when missing, never through a symbolic link; a file of another user than the
/// process's own or root, one with a second hard link, or one that is no regular
/// file is refused with EPERM and left alone) and holds it until the process
/// ends, however it ends: the system releases it, so a holder that was killed
/// leaves nothing that stops the next one. The file is left in place and holds
/// the holder's process id, for people; the lock alone decides. The lock is not
/// inherited by started programs.
///
/// Returns 0 when this process holds the lock now (also when it held it before).
/// Returns EAGAIN when another process holds it, with that process's id in
/// `*holder` (0 when the system does not tell it). Otherwise returns the error
/// number of the failed open or lock, and nothing is held.
int hold_lock_file(const char* name, long* holder);

}  // namespace platform

#endif  // TAVO2_PLATFORM_INSTANCE_H_
