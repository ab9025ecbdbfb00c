#include "daemon/startup.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "daemon/cleanup.h"
#include "daemon/jobs.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "daemon/tavoat.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/process.h"

namespace tavo2 {
namespace {

void print_banner() {
  print_box("┌────────────────────────────────────┐\n");
  print_box("│            T A V O / 2             │\n");
  print_box("├────────────────────────────────────┤\n");
  print_box("│                                    │\n");
  print_box("│           version 1.41             │\n");
  print_box("│                                    │\n");
  print_box("└────────────────────────────────────┘\n\n");
}

// A file in the start directory. A name given in OS/2 form ("logs\night.log")
// has its backslashes turned into slashes.
std::string in_start_dir(const std::string& dir, const std::string& name) {
  std::string host = platform::host_path(name);
  while (!host.empty() && host[0] == '/') host.erase(0, 1);
  return dir == "/" ? "/" + host : dir + "/" + host;
}

// One daemon per schedule: a second one would start every job twice, and its
// rewrites of the file could lose the lines that the first one accepts. The lock
// is taken before anything is read, started or registered, so that a refused
// daemon leaves the schedule file as it is.
void hold_schedule(const std::string& lock_file) {
  long holder = 0;
  int rc = platform::hold_lock_file(lock_file.c_str(), &holder);
  if (rc == 0)
    return;
  if (rc == EAGAIN) {
    char message[160];
    if (holder > 0) {
      snprintf(message, sizeof message,
               "FATAL: TAVO2.DAT is already served by another TAVO/2 (process id %ld)\n", holder);
    } else {
      snprintf(message, sizeof message, "FATAL: TAVO2.DAT is already served by another TAVO/2\n");
    }
    printf("%s", message);
    log("%s", message);
    platform::exit_process(1);
  }
  // A directory without write permission, for instance: the daemon can run, but
  // nothing keeps a second one out.
  printf(
      "WARNING: Cannot lock TAVO2.LCK (error %d); a second TAVO/2 on this schedule is not "
      "kept out\n",
      rc);
  log("WARNING: Cannot lock TAVO2.LCK (error %d); a second TAVO/2 on this schedule is not "
      "kept out\n",
      rc);
}

}  // namespace

void tavo2_main(int argc, char** argv) {
  // Every message is a line of the daemon's record, also when a service manager
  // takes the output: send each one out whole.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  console_utf8 = platform::console_is_utf8();
  print_banner();

  const std::string start_dir = platform::current_directory();
  if (start_dir.empty()) {
    printf("FATAL: Cannot name the start directory\n");
    platform::exit_process(1);
  }
  t2errno = 0;
  drop_waiting_messages();
  logname.clear();
  tavo2datfile = in_start_dir(start_dir, "TAVO2.DAT");
  tavo2bakfile = in_start_dir(start_dir, "TAVO2.BAK");

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && arg[1] == 'l') {
      logname = in_start_dir(start_dir, arg[2] != '\0' ? arg + 2 : "TAVO2.LOG");
      dt = platform::get_date_time();
      log("===================================================\n"
          "TAVO/2 STARTED  on %s\n"
          "===================================================\n",
          date_stamp(dt).c_str());
    } else {
      printf("ERROR: Invalid command line switch: %s\n", arg);
      printf("       Usage: TAVO2 [-l[logfile]]\n\n");
      platform::exit_process(2);
    }
  }

  const std::string drive_problem = platform::drive_map_problem();
  if (!drive_problem.empty()) {
    printf("WARNING: TAVO2_DRIVES: \"%s\" is not LETTER=/DIRECTORY; ignored\n",
           drive_problem.c_str());
    log("WARNING: TAVO2_DRIVES: \"%s\" is not LETTER=/DIRECTORY; ignored\n", drive_problem.c_str());
  }

  // Without a schedule file the reading ends the daemon: no lock file is left
  // behind in a directory where it was started by mistake.
  if (platform::file_exists(tavo2datfile.c_str()))
    hold_schedule(in_start_dir(start_dir, "TAVO2.LCK"));
  comspec = platform::get_env("COMSPEC");
  total_PM = total_OS2 = total_VDM = 0;
  platform::add_exit_routine(tavodie);
  read_schedule();
  check_something_to_do();
  display_queue();
  dt = platform::get_date_time();
  print_clock_line(dt);

  at_error = 0;
  platform::start_thread(tavo2at, nullptr, 0x4000);
  platform::add_exit_routine(atdie);
  scheduler_loop();
}

void tavodie() {
  // A job's end is reported before or after this line, never inside it.
  std::unique_lock<std::mutex> line(launch_line_mutex);
  printf("Cleaning up TAVO/2...");
  log("Cleaning up TAVO/2...");
  fflush(stdout);
  clean_AT();
  {
    ScheduleLock lock(schedule_mutex);
    free_memory();
  }
  printf("done!\n");
  log("done!\n");
  line.unlock();
  dt = platform::get_date_time();
  const std::string stamp = date_stamp(dt);
  printf("Shutdown performed on %s\n", stamp.c_str());
  log("Shutdown performed on %s\n", stamp.c_str());
}

}  // namespace tavo2
