// Helpers shared by the POSIX drive and file services; callers use drives.h.
#ifndef TAVO2_PLATFORM_POSIX_DRIVES_INTERNAL_H_
#define TAVO2_PLATFORM_POSIX_DRIVES_INTERNAL_H_

#include <string>
#include <string_view>

namespace platform {

/// Joins a host directory and a name below it with exactly one slash.
std::string join_host(const std::string& dir, const std::string& rest);

/// host_path() for a caller that holds the drive table's lock.
std::string host_path_locked(std::string_view name);

/// host_path() with the host directory `dir` standing for the current directory
/// (its drive for the current drive); a relative name comes back below `dir`.
std::string host_path_from(const std::string& dir, std::string_view name);

}  // namespace platform

#endif  // TAVO2_PLATFORM_POSIX_DRIVES_INTERNAL_H_
