#include "daemon/jobscript.h"

#include <errno.h>

#include <cstring>

#include "include/tavo2.h"
#include "platform/files.h"
#include "platform/submitter.h"

namespace tavo2 {

std::string job_scripts_dir(const std::string& schedule) {
  const std::size_t slash = schedule.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : schedule.substr(0, slash);
  return (dir.empty() ? "" : dir) + "/" + kJobScriptsDir;
}

int write_job_script(const std::string& dir, const std::string& name, std::string_view text,
                     std::string* problem) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    *problem = "no script name";
    return EINVAL;
  }
  if (int err = platform::make_owner_directory(dir, problem); err != 0)
    return err;
  if (int err = platform::write_private_file(dir + "/" + name, text); err != 0) {
    char buf[128];
    *problem = std::string("cannot write the job's script: ") + strerror_r(err, buf, sizeof buf);
    return err;
  }
  return 0;
}

}  // namespace tavo2
