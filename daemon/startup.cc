#include "daemon/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/atrecord.h"
#include "daemon/clock.h"
#include "daemon/filesystem.h"
#include "daemon/jobscript.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/metrics.h"
#include "daemon/runs.h"
#include "daemon/store.h"
#include "daemon/supervisor.h"
#include "daemon/tavoat.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2 {
namespace {

// The running daemon: every object its two threads share, made once at start-up
// and never destroyed (the pipe thread may still run while the process ends).
struct Daemon {
  Daemon(std::string datfile, std::string bakfile, std::string recordfile, const char* comspec,
         unsigned spacing_ms)
      : store(fs, log, std::move(datfile), std::move(bakfile), &clock, std::move(recordfile)),
        launcher(comspec, log),
        pipe(store, log),
        scheduler(store, clock, launcher, log, spacing_ms, &pipe.at_error, &pipe.serving) {
    launcher.settings.running = &running;
  }
  Log log;
  RunRecords records;
  RunningEntries running;            // the periodic entries' runs that have not ended
  Metrics* metrics = nullptr;        // with TAVO2_METRICS_FILE
  Supervisor* supervisor = nullptr;  // under a service manager (NOTIFY_SOCKET)
  RealFileSystem fs;
  SystemClock clock;
  Store store;
  AppLauncher launcher;
  AtPipe pipe;
  Scheduler scheduler;
};

void print_banner(Log& out) {
  out.print_box("┌────────────────────────────────────┐\n");
  out.print_box("│            T A V O / 2             │\n");
  out.print_box("├────────────────────────────────────┤\n");
  out.print_box("│                                    │\n");
  out.print_box("│           version 1.41             │\n");
  out.print_box("│                                    │\n");
  out.print_box("└────────────────────────────────────┘\n\n");
}

// A file in the start directory. A name given in OS/2 form ("logs\night.log")
// has its backslashes turned into slashes.
std::string in_start_dir(const std::string& dir, const std::string& name) {
  std::string host = platform::host_path(name);
  while (!host.empty() && host[0] == '/') host.erase(0, 1);
  return dir == "/" ? "/" + host : dir + "/" + host;
}

// Ends the process with code 1, before anything is written there, when the
// schedule lies in a place that another user can change.
void refuse_untrusted_place(const std::string& start_dir, const std::string& schedule) {
  const std::string problem = untrusted_place(start_dir, schedule);
  if (problem.empty())
    return;
  printf("FATAL: %s\n", problem.c_str());
  platform::exit_process(1);
}

// One daemon per schedule: a second one would start every job twice, and its
// rewrites of the file could lose the lines that the first one accepts. The lock
// is taken before anything is read, started or registered, so that a refused
// daemon leaves the schedule file as it is.
void hold_schedule(const std::string& lock_file, Log& out) {
  long holder = 0;
  std::string problem;
  int rc = platform::hold_lock_file(lock_file.c_str(), &holder, &problem);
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
    out.both("%s", message);
    platform::exit_process(1);
  }
  // Nothing keeps a second daemon out without the lock: two would start every job
  // twice. The daemon does not start.
  out.both(
      "FATAL: Cannot lock %s: %s; TAVO/2 does not start, since nothing would keep a "
      "second one off this schedule\n",
      lock_file.c_str(), problem.empty() ? strerror(rc) : problem.c_str());
  platform::exit_process(1);
}

// The descriptors the daemon may need open at one moment besides those it holds
// from its start: the pipe thread's connection, the schedule file it appends to
// and the log (3); the main thread's reading or rewriting of the schedule, the
// record of the one-shot jobs with its directory, and the log or the run records
// (4); the job watcher's poll and wake-up (2); and one job's pipe and process
// handle (3).
constexpr int kDescriptorsNeeded = 12;

// Warns when the descriptor limit leaves fewer free than the daemon needs.
void warn_of_descriptor_limit(Log& out) {
  const int free = platform::free_descriptors(kDescriptorsNeeded);
  if (free < kDescriptorsNeeded) {
    out.both(
        "WARNING: The descriptor limit leaves %d free, where the daemon needs %d for its channel, "
        "log, records and one job: files may not be written, and jobs may start on the daemon's "
        "own output or not at all (raise it with ulimit -n)\n",
        free, kDescriptorsNeeded);
  }
}

// Where the record's spare is kept: in the channel's directory, another place of
// the daemon's user, often another file system (memory, under /run or /tmp),
// which lasts at least until the system restarts. Empty when it cannot be had.
std::string spare_record_file(const std::string& record) {
  std::string path, problem;
  if (platform::pipe_path(&path, &problem) != 0)
    return {};
  return spare_record_name(path.substr(0, path.rfind('/')), record);
}

// Records the daemon's own start or end, beside the jobs' runs.
void record_daemon(Daemon& d, const char* event) {
  const int64_t now = platform::utc_now_ms();
  const std::string warning = d.records.append(
      daemon_record(event, now, platform::utc_offset(now / 1000), platform::process_id()));
  if (!warning.empty())
    d.log.both("%s", warning.c_str());
}

constexpr char kUsage[] = "       Usage: tavo2 [-l[logfile]]\n\n";

constexpr char kHelp[] =
    "Starts the jobs of the schedule file TAVO2.DAT, read from the directory it is\n"
    "started in, at their minutes, and the one-shot jobs that tavo2-at hands over.\n"
    "The file is read again whenever it changes.\n"
    "\n"
    "  -l[logfile]  log to TAVO2.LOG, or to logfile, in the start directory\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment: TAVO2_CONSOLE (terminal or plain), TAVO2_JOB_OUTPUT (log, inherit or\n"
    "discard), TAVO2_METRICS_FILE, TAVO2_METRICS_GROUP, TAVO2_METRICS_COMMANDS,\n"
    "TAVO2_PIPE_DIR, TAVO2_DRIVES, TAVO2_START_SPACING_MS, COMSPEC, TZ.\n"
    "See tavo2(8) and tavo2.dat(5).\n";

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

unsigned start_spacing_setting(const char* value, std::string* problem) {
  problem->clear();
  if (value == nullptr || value[0] == '\0')
    return kDefaultStartSpacingMs;
  char* end = nullptr;
  long ms = value[0] >= '0' && value[0] <= '9' ? strtol(value, &end, 10) : -1;
  if (ms < 0 || ms > 60000 || end == nullptr || *end != '\0') {
    *problem = value;
    return kDefaultStartSpacingMs;
  }
  return static_cast<unsigned>(ms);
}

namespace {

// Takes the command line's switches: -l[FILE] names the log (beside the schedule
// unless FILE says otherwise) and opens it with the start line; anything else
// ends the daemon with the usage and exit code 2.
void take_switches(int argc, char** argv, const std::string& start_dir, Daemon* d) {
  Log& out = d->log;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && arg[1] == 'l') {
      out.set_logname(in_start_dir(start_dir, arg[2] != '\0' ? arg + 2 : "TAVO2.LOG"));
      const Reading now = d->clock.now();
      const int64_t sec = now.utc_ms / 1000;
      const int32_t off = d->clock.utc_offset(sec);
      out.log(
          "===================================================\n"
          "TAVO/2 STARTED  on %s\n"
          "===================================================\n",
          date_stamp(local_date_time(sec + off, off)).c_str());
    } else {
      out.print("ERROR: Invalid command line switch: %s\n", arg);
      out.print("%s", kUsage);
      platform::exit_process(2);
    }
  }
}

// TAVO2_METRICS_COMMANDS (yes: the command label) and TAVO2_METRICS_GROUP (the
// group that may read the file); a value that cannot be used is warned of.
MetricsOptions metrics_options(Log& out) {
  MetricsOptions options;
  const char* commands = platform::get_env("TAVO2_METRICS_COMMANDS");
  if (commands != nullptr && strcmp(commands, "yes") == 0) {
    options.commands = true;
  } else if (commands != nullptr && commands[0] != '\0' && strcmp(commands, "no") != 0) {
    out.both("WARNING: TAVO2_METRICS_COMMANDS: \"%s\" is not yes or no; no is used\n", commands);
  }
  const char* group = platform::get_env("TAVO2_METRICS_GROUP");
  if (group != nullptr && group[0] != '\0') {
    options.group = platform::group_id(group);
    if (options.group < 0) {
      out.both(
          "WARNING: TAVO2_METRICS_GROUP: \"%s\" is no group; the metrics file keeps the "
          "daemon's group\n",
          group);
    }
  }
  return options;
}

// Takes the settings from the environment and the log's place: the run records
// beside the log, the metrics file, the jobs' output; warns once of each setting
// it cannot use (the console and spacing settings were read before the daemon
// was made: their problems are passed in).
void take_settings(const std::string& start_dir, const char* console_setting,
                   bool console_setting_valid, const std::string& spacing_problem, Daemon* d) {
  Log& out = d->log;
  // The run records lie beside the log.
  if (!out.logname().empty()) {
    const std::string& log = out.logname();
    d->records.set_file(log.substr(0, log.rfind('/') + 1) + kRunsName);
    d->launcher.settings.records = &d->records;
  }
  if (!console_setting_valid) {
    out.both("WARNING: TAVO2_CONSOLE: \"%s\" is not terminal or plain; ignored\n", console_setting);
  }
  const std::string drive_problem = platform::drive_map_problem();
  if (!drive_problem.empty()) {
    out.both("WARNING: TAVO2_DRIVES: \"%s\" is not LETTER=/DIRECTORY; ignored\n",
             drive_problem.c_str());
  }
  // The metrics file, named as given (relative to the start directory).
  const char* metrics_file = platform::get_env("TAVO2_METRICS_FILE");
  if (metrics_file != nullptr && metrics_file[0] != '\0') {
    d->metrics = new Metrics(
        metrics_file[0] == '/' ? std::string(metrics_file) : in_start_dir(start_dir, metrics_file),
        metrics_options(out), d->clock.now().utc_ms);
    d->launcher.settings.metrics = d->metrics;
    d->scheduler.set_metrics(d->metrics);
  }
  const char* output_setting = platform::get_env("TAVO2_JOB_OUTPUT");
  bool output_setting_valid = true;
  d->launcher.settings.output = job_output_mode(output_setting, &output_setting_valid);
  if (!output_setting_valid) {
    out.both("WARNING: TAVO2_JOB_OUTPUT: \"%s\" is not log, inherit or discard; log is used\n",
             output_setting);
  }
  d->launcher.settings.notices = notice_settings(platform::get_env);
  d->launcher.settings.jobs_dir = job_scripts_dir(d->store.tavo2datfile());
  if (!spacing_problem.empty()) {
    out.both(
        "WARNING: TAVO2_START_SPACING_MS: \"%s\" is not a number of milliseconds from 0 to "
        "60000; 500 is used\n",
        spacing_problem.c_str());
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
  const ConsoleMode console_mode =
      choose_console_mode(console_setting, platform::stdout_is_terminal(), &console_setting_valid);
  Log console;  // the banner's, until the daemon is made
  console.set_console_utf8(platform::console_is_utf8());
  console.set_console_mode(console_mode);
  print_banner(console);

  const std::string start_dir = platform::current_directory();
  if (start_dir.empty()) {
    printf("FATAL: Cannot name the start directory\n");
    platform::exit_process(1);
  }
  refuse_untrusted_place(start_dir, in_start_dir(start_dir, "TAVO2.DAT"));
  std::string spacing_problem;
  const unsigned spacing =
      start_spacing_setting(platform::get_env("TAVO2_START_SPACING_MS"), &spacing_problem);
  Daemon* d =
      new Daemon(in_start_dir(start_dir, "TAVO2.DAT"), in_start_dir(start_dir, "TAVO2.BAK"),
                 in_start_dir(start_dir, kRecordName), platform::get_env("COMSPEC"), spacing);
  Log& out = d->log;
  out.set_console_utf8(platform::console_is_utf8());
  out.set_console_mode(console_mode);

  take_switches(argc, argv, start_dir, d);
  take_settings(start_dir, console_setting, console_setting_valid, spacing_problem, d);

  // Without a schedule file the reading ends the daemon: no lock file is left
  // behind in a directory where it was started by mistake.
  const std::string datfile = in_start_dir(start_dir, "TAVO2.DAT");
  if (platform::file_exists(datfile.c_str()))
    hold_schedule(in_start_dir(start_dir, "TAVO2.LCK"), out);
  platform::add_exit_routine(tavodie, d);
  // The record first, and the first tick: they say which one-shot jobs the reading
  // finds passed, and which were due while the daemon was not running.
  d->store.set_spare_record(spare_record_file(in_start_dir(start_dir, kRecordName)));
  d->store.set_boot(platform::boot_id());
  d->store.load_record();
  d->scheduler.start();
  int code = d->store.read_schedule();
  if (code != 0)
    platform::exit_process(code);
  d->store.report_start();
  d->store.sweep_job_files();

  // The channel, on which jobs may come to a schedule that has none yet.
  d->pipe.at_error = PipeFailure::kNone;
  const bool channel = d->pipe.open_pipe() == 0;
  platform::add_exit_routine(atdie, &d->pipe);
  if (!channel)
    d->pipe.at_error = PipeFailure::kOpen;  // reported by the loop's first pass
  warn_of_descriptor_limit(out);
  code = check_something_to_do(d->store.jobs(), channel, out);
  if (code != 0)
    platform::exit_process(code);
  if (d->store.jobs().nothing_to_do())
    out.both("NOTE: No periodic entries in TAVO2.DAT; the daemon serves one-shot jobs\n");
  display_queue(out, d->store.jobs());
  record_daemon(*d, "up");
  out.print_clock_line(platform::get_date_time());

  if (channel)
    platform::start_thread(tavo2at, &d->pipe, 0x4000);
  // Under a service manager: ready once the schedule is read and the channel is
  // open (or has failed, which the daemon lives with).
  if (platform::get_env("NOTIFY_SOCKET") != nullptr) {
    d->supervisor = new ServiceManager;
    d->scheduler.set_supervisor(d->supervisor);
    d->supervisor->notify("READY=1\nSTATUS=" +
                          next_start_status(d->store.jobs(), platform::get_date_time()));
  }
  scheduler_loop(d->scheduler);
}

void tavodie(void* daemon) {
  Daemon& d = *static_cast<Daemon*>(daemon);
  if (d.supervisor != nullptr)
    d.supervisor->notify("STOPPING=1");
  // A job's end is told before or after this line, never inside it.
  auto line = d.log.hold_line();
  d.log.both("Cleaning up TAVO/2...");
  d.log.flush_progress();
  int code = d.store.clean_AT();
  if (code != 0)
    platform::exit_process(code);  // memory ran out: the process ends with 2
  d.store.free_memory();
  d.log.both("done!\n");
  line.unlock();
  d.store.close_record();
  d.log.both("Shutdown performed on %s\n", date_stamp(platform::get_date_time()).c_str());
  record_daemon(d, "down");
  // Jobs still running keep writing: their output goes on to the daemon's own
  // output, as it is, rather than into a pipe nobody reads.
  platform::hand_over_output();
}

}  // namespace tavo2
