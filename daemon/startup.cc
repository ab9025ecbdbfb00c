#include "daemon/startup.h"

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

  comspec = platform::get_env("COMSPEC");
  total_PM = total_OS2 = total_VDM = 0;
  platform::add_exit_routine(tavodie);
  read_schedule();
  check_something_to_do();
  display_queue();
  dt = platform::get_date_time();
  print_clock_line(dt);

  at_error = 0;
  {
    // The first tick matches the current minute, or the next one in minute 0 of
    // an hour; a line that comes for a minute before it is late.
    ScheduleLock lock(schedule_mutex);
    arrivals.first_minute(minute_key(dt) + (dt.minutes == 0 ? 1 : 0));
  }
  platform::start_thread(tavo2at, nullptr, 0x4000);
  platform::add_exit_routine(atdie);
  scheduler_loop();
}

void tavodie() {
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
  dt = platform::get_date_time();
  const std::string stamp = date_stamp(dt);
  printf("Shutdown performed on %s\n", stamp.c_str());
  log("Shutdown performed on %s\n", stamp.c_str());
}

}  // namespace tavo2
