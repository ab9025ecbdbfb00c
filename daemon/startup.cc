#include "daemon/startup.h"

#include <cstdio>
#include <cstring>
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

constexpr char kUsage[] = "       Usage: TAVO2 [-l[logfile]]\n\n";

constexpr char kHelp[] =
    "Starts the jobs of the schedule file TAVO2.DAT, read from the directory it is\n"
    "started in, at their minutes, and the one-shot jobs that tavo2-at hands over.\n"
    "The file is read again whenever it changes.\n"
    "\n"
    "  -l[logfile]  log to TAVO2.LOG, or to logfile, in the start directory\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment: TAVO2_CONSOLE (terminal or plain), TAVO2_PIPE_DIR, TAVO2_DRIVES,\n"
    "COMSPEC, TZ. See tavo2(8) and tavo2.dat(5).\n";

// --help and --version, looked for in order in front of the first argument that
// is refused; "-l" arguments are passed over without effect here. Ends the
// process when one is found.
void answer_help_or_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0) {
      printf("%s%s", kUsage, kHelp);
      platform::exit_process(0);
    }
    if (strcmp(arg, "--version") == 0) {
      printf("tavo2 %s\n", TAVO2_VERSION);
      platform::exit_process(0);
    }
    if (!(arg[0] == '-' && arg[1] == 'l'))
      return;
  }
}

}  // namespace

void tavo2_main(int argc, char** argv) {
  // Every message is a line of the daemon's record, also when a service manager
  // takes the output: send each one out whole.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  answer_help_or_version(argc, argv);
  const char* console_setting = platform::get_env("TAVO2_CONSOLE");
  bool console_setting_valid = true;
  console_mode =
      choose_console_mode(console_setting, platform::stdout_is_terminal(), &console_setting_valid);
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
      printf("%s", kUsage);
      platform::exit_process(2);
    }
  }

  if (!console_setting_valid) {
    printf("WARNING: TAVO2_CONSOLE: \"%s\" is not terminal or plain; ignored\n", console_setting);
    log("WARNING: TAVO2_CONSOLE: \"%s\" is not terminal or plain; ignored\n", console_setting);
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
  platform::start_thread(tavo2at, nullptr, 0x4000);
  platform::add_exit_routine(atdie);
  scheduler_loop();
}

void tavodie() {
  printf("Cleaning up TAVO/2...");
  log("Cleaning up TAVO/2...");
  flush_progress();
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
