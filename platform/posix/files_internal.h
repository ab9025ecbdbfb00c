// Helpers shared by the POSIX file services and the door; callers use files.h
// and safefile.h.
#ifndef TAVO2_PLATFORM_POSIX_FILES_INTERNAL_H_
#define TAVO2_PLATFORM_POSIX_FILES_INTERNAL_H_

#include <sys/types.h>

#include <string>

namespace platform {

/// Reads what is left of the open file `fd` into `*text`, to its end. `size`:
/// the file's size when it was opened (0 when unknown). Returns 0 or an error
/// number.
int read_all(int fd, std::string* text, off_t size);

}  // namespace platform

#endif  // TAVO2_PLATFORM_POSIX_FILES_INTERNAL_H_
