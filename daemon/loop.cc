#include "daemon/loop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/cleanup.h"
#include "daemon/jobs.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/reader.h"
#include "platform/process.h"

namespace tavo2 {

platform::DATETIME dt{};
platform::FileStatus startstat;
platform::FileStatus newstat;
std::atomic<int16_t> at_error{0};

void read_schedule() {
  ScheduleLock lock(schedule_mutex);
  free_memory();
  total_PM = total_OS2 = total_VDM = 0;
  platform::file_status(tavo2datfile.c_str(), &startstat);
  const uint64_t mark = arrivals.text_read();  // the whole file is read under the lock
  process_file();
  arrivals.lists_taken(mark);
}

void check_something_to_do() {
  if (total_PM != 0 || total_OS2 != 0 || total_VDM != 0)
    return;
  printf("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
  log("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
  platform::exit_process(2);
}

namespace {

// A time list allows `value` when it places no restriction (-1 first) or holds it
// in front of its first -1.
template <int N>
bool allows(const int16_t (&list)[N], int value) {
  if (list[0] == -1)
    return true;
  for (int i = 0; i < N && list[i] != -1; ++i) {
    if (list[i] == value)
      return true;
  }
  return false;
}

}  // namespace

bool is_due(const PROCESS& proc, const platform::DATETIME& now) {
  return allows(proc.minutes, now.minutes) && allows(proc.hours, now.hours) &&
         allows(proc.days, now.day) && allows(proc.months, now.month) &&
         allows(proc.dow, now.weekday);
}

void check_launch() {
  print_clock_line(dt);
  const std::string stamp = date_stamp(dt);
  for (PROCESS* proc = procHead; proc != nullptr; proc = proc->next) {
    if (!is_due(*proc, dt))
      continue;
    printf("Launching %s  on %s", proc->exec, stamp.c_str());
    if (proc->comment[0] != '\0')
      log("\n# %s", proc->comment);
    log("Launching %s  on %s", proc->exec, stamp.c_str());
    printf("...");
    log("...");
    fflush(stdout);
    launch_app(proc);
    platform::sleep_ms(500);
  }

  // From here on a line that comes for this minute or an earlier one is late.
  std::vector<std::string> late_lines;
  {
    ScheduleLock lock(schedule_mutex);
    late_lines = arrivals.match(minute_key(dt));
  }
  if (atHead != nullptr) {
    char date[16], time[16];
    snprintf(date, sizeof date, "%02d.%02d.%02d", dt.month, dt.day, dt.year - 1900);
    snprintf(time, sizeof time, "%02d:%02d", dt.hours, dt.minutes);
    bool launched_AT = false;
    for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
      // An entry starts in its own minute, or, when it came on the channel after
      // its minute's matching, now: once, since late_lines forgets it.
      const bool own_minute = strcmp(proc->time, time) == 0 && strcmp(proc->date, date) == 0;
      const auto late = std::find(late_lines.begin(), late_lines.end(), proc->origline);
      const bool is_late = late != late_lines.end();
      if (is_late)
        late_lines.erase(late);
      if (!own_minute && !is_late)
        continue;
      printf("Launching AT command %s", proc->exec);
      log("Launching AT command %s", proc->exec);
      printf("...");
      log("...");
      fflush(stdout);
      launch_app(proc);
      launched_AT = true;
      proc->remove = 1;
      platform::sleep_ms(500);
    }
    if (launched_AT)
      clean_AT();
  }

  dt = platform::get_date_time();
  print_clock_line(dt);
}

void run_tick() {
  print_clock_line(dt);
  if (log_waiting())
    flushlog();
  platform::file_status(tavo2datfile.c_str(), &newstat);
  bool unread = false;  // lines appended since the reading, whatever the file's time says
  {
    ScheduleLock lock(schedule_mutex);
    unread = !arrivals.unread().empty();
  }
  if (!(newstat == startstat) || unread) {
    const std::string stamp = date_stamp(dt);
    printf("Reprocessing TAVO2.DAT... on %s\n", stamp.c_str());
    log("---------------------------------------------------\n");
    log("Reprocessing TAVO2.DAT... on %s\n", stamp.c_str());
    read_schedule();
    check_something_to_do();
    display_queue();
  }
  platform::sleep_ms(500);
  check_launch();
}

void report_pipe_failure(int code) {
  static const char* const kTexts[] = {
      "OPEN FAILED\n",         nullptr,
      "PIPE CONNECT FAILED\n", "PIPE READ FAILED\n",
      "PIPE WRITE FAILED\n",   "PIPE DISCONNECT FAILED\n",
  };
  printf("\nWARNING: The AT pipe thread has failed: ");
  log("\nWARNING: The AT pipe thread has failed: ");
  const char* text = code <= -1 && code >= -6 ? kTexts[-code - 1] : nullptr;
  if (text != nullptr) {
    printf("%s", text);
    log("%s", text);
  } else {
    printf("UNKNOWN ERROR: code=%d\n", code);
    log("UNKNOWN ERROR: code=%d\n", code);
  }
}

void scheduler_loop() {
  int last_minute = 0;
  for (;;) {
    dt = platform::get_date_time();
    if (dt.minutes != last_minute) {
      last_minute = dt.minutes;
      run_tick();
    }
    platform::sleep_ms(10000);
    int16_t error = at_error.exchange(0);
    if (error < 0)
      report_pipe_failure(error);
  }
}

}  // namespace tavo2
