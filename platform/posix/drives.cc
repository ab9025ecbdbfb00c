#include "platform/drives.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/posix/drives_internal.h"

namespace platform {
namespace {

struct DriveTable {
  std::string root[26];        // host directory of each letter, empty when unmapped
  std::string remembered[26];  // current directory of each drive that is not current
  std::string problem;         // the first malformed item of TAVO2_DRIVES
};

std::mutex g_mutex;

// Reads TAVO2_DRIVES once. Grammar:
//   map   = [item {"," item}]
//   item  = letter "=" directory      letter: A-Z or a-z; directory: absolute
DriveTable& table() {
  static DriveTable* t = [] {
    auto* t = new DriveTable;
    t->root['C' - 'A'].assign(1, '/');  // assign(): GCC 12 warns wrongly on = "/"
    const char* map_text = getenv("TAVO2_DRIVES");
    std::string s = map_text ? map_text : "";
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t end = s.find(',', pos);
      if (end == std::string::npos)
        end = s.size();
      std::string item = s.substr(pos, end - pos);
      pos = end + 1;
      if (item.empty())
        continue;
      char letter = item[0];
      if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
      if (item.size() < 3 || letter < 'A' || letter > 'Z' || item[1] != '=' || item[2] != '/') {
        if (t->problem.empty())
          t->problem = item;
        continue;
      }
      std::string dir = item.substr(2);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // The host reports its current directory with symbolic links resolved, so
      // the root is kept resolved as well; a root that does not exist yet stays as
      // written.
      if (char* resolved = realpath(dir.c_str(), nullptr)) {
        dir = resolved;
        free(resolved);
      }
      t->root[letter - 'A'] = dir;
    }
    return t;
  }();
  return *t;
}

std::string cwd() {
  return current_directory();
}

// The drive (0 = A) whose root is the longest prefix of `host`, or -1; `*rest`
// gets the part below the root, without a leading slash.
int drive_of(const DriveTable& t, const std::string& host, std::string* rest) {
  int best = -1;
  std::size_t best_len = 0;
  for (int i = 0; i < 26; ++i) {
    const std::string& r = t.root[i];
    if (r.empty())
      continue;
    bool under = r == "/" ? host[0] == '/'
                          : host.compare(0, r.size(), r) == 0 &&
                                (host.size() == r.size() || host[r.size()] == '/');
    if (under && (best < 0 || r.size() > best_len)) {
      best = i;
      best_len = r.size();
    }
  }
  if (best >= 0 && rest) {
    std::size_t from = best_len;
    while (from < host.size() && host[from] == '/') ++from;
    *rest = host.substr(from);
  }
  return best;
}

std::string to_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\')
      c = '/';
  return s;
}

std::string to_backslashes(std::string s) {
  for (char& c : s)
    if (c == '/')
      c = '\\';
  return s;
}

int chdir_to(const std::string& host) {
  if (host.empty())
    return ENOENT;
  return chdir(host.c_str()) == 0 ? 0 : errno;
}

int is_directory(const std::string& host) {
  struct stat st;
  if (host.empty())
    return ENOENT;
  if (stat(host.c_str(), &st) != 0)
    return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The part of `host` below the drive root `root`, without a leading slash; `host`
// lies under `root` (host_path_locked built it from the root).
std::string below_root(const std::string& root, const std::string& host) {
  std::size_t from = root == "/" ? 0 : root.size();
  while (from < host.size() && host[from] == '/') ++from;
  return from < host.size() ? host.substr(from) : std::string();
}

// Current directory of drive `d` (0 = A), OS/2 form without leading backslash,
// when the host directory `current` is the current directory.
std::string current_dir_locked(const DriveTable& t, int d, const std::string& current) {
  std::string rest;
  if (drive_of(t, current, &rest) == d)
    return to_backslashes(rest);
  return t.remembered[d];
}

std::string current_dir_locked(const DriveTable& t, int d) {
  return current_dir_locked(t, d, cwd());
}

// host_path_locked() with the host directory `current` as the current directory.
std::string host_path_in(std::string_view name, const std::string& current) {
  DriveTable& t = table();
  if (name.size() >= 2 && name[1] == ':') {
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z')
      letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || t.root[letter - 'A'].empty())
      return std::string();
    int d = letter - 'A';
    std::string rest = to_slashes(std::string(name.substr(2)));
    if (!rest.empty() && rest[0] == '/')
      return join_host(t.root[d], rest);
    std::string base = join_host(t.root[d], to_slashes(current_dir_locked(t, d, current)));
    return join_host(base, rest);
  }
  if (!name.empty() && name[0] == '/')
    return std::string(name);
  if (!name.empty() && name[0] == '\\') {
    int d = drive_of(t, current, nullptr);
    return join_host(d >= 0 ? t.root[d] : "/", to_slashes(std::string(name)));
  }
  return to_slashes(std::string(name));
}

}  // namespace

std::string join_host(const std::string& dir, const std::string& rest) {
  std::size_t from = 0;
  while (from < rest.size() && rest[from] == '/') ++from;
  if (from == rest.size())
    return dir;
  if (!dir.empty() && dir.back() == '/')
    return dir + rest.substr(from);
  return dir + "/" + rest.substr(from);
}

std::string host_path_locked(std::string_view name) {
  // Only a name with a drive or a leading backslash depends on the current
  // directory: the others are not worth asking the host for it.
  const bool relative_to_current =
      (name.size() >= 2 && name[1] == ':') || (!name.empty() && name[0] == '\\');
  return host_path_in(name, relative_to_current ? cwd() : std::string());
}

std::string host_path_from(const std::string& dir, std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string host = host_path_in(name, dir);
  // A relative name stays relative in host_path(); here it lies below `dir`.
  return host.empty() || host[0] == '/' ? host : join_host(dir, host);
}

int query_current_disk(int* drive) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int d = drive_of(table(), cwd(), nullptr);
  if (d < 0)
    return ENODEV;
  *drive = d + 1;
  return 0;
}

int query_current_dir(int drive, std::string* dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  DriveTable& t = table();
  if (drive < 1 || drive > 26 || t.root[drive - 1].empty())
    return ENODEV;
  *dir = current_dir_locked(t, drive - 1);
  return 0;
}

int set_default_disk(int drive) {
  std::lock_guard<std::mutex> lock(g_mutex);
  DriveTable& t = table();
  if (drive < 1 || drive > 26 || t.root[drive - 1].empty())
    return ENODEV;
  int d = drive - 1;
  std::string rest;
  int current = drive_of(t, cwd(), &rest);
  if (current == d)
    return 0;
  int rc = chdir_to(join_host(t.root[d], to_slashes(t.remembered[d])));
  if (rc != 0)
    return rc;
  if (current >= 0)
    t.remembered[current] = to_backslashes(rest);
  return 0;
}

int set_current_dir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  DriveTable& t = table();
  std::string_view name(dir);
  if (name.size() >= 2 && name[1] == ':') {
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z')
      letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || t.root[letter - 'A'].empty())
      return ENODEV;
    int d = letter - 'A';
    std::string host = host_path_locked(name);
    if (drive_of(t, cwd(), nullptr) != d) {
      // Another drive's directory: remember it for when that drive becomes current.
      int rc = is_directory(host);
      if (rc != 0)
        return rc;
      // Relative to this drive's own root, even where another drive's root lies
      // nearer to the directory.
      t.remembered[d] = to_backslashes(below_root(t.root[d], host));
      return 0;
    }
    return chdir_to(host);
  }
  return chdir_to(host_path_locked(name));
}

std::string drive_root(char letter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (letter >= 'a' && letter <= 'z')
    letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z')
    return std::string();
  return table().root[letter - 'A'];
}

std::string drive_map_problem() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return table().problem;
}

std::string host_path(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return host_path_locked(name);
}

}  // namespace platform
