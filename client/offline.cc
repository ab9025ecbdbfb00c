#include "client/offline.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "daemon/arrivals.h"
#include "daemon/atrecord.h"
#include "daemon/jobscript.h"
#include "daemon/startup.h"
#include "include/tavo2.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/safefile.h"
#include "platform/submitter.h"

namespace tavo2 {
namespace {

// How long a held lock on the schedule is asked for again, and how often: another
// tavo2-at that works on the schedule holds it for a moment, a daemon for good.
constexpr unsigned kLockWaitMs = 5000;
constexpr unsigned kLockPollMs = 20;

std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// A note that a daemon left in a channel directory: its name, and its text, or
// why it is not used.
struct ChannelNote {
  std::string path;
  std::string text;
  std::string problem;
};

// The notes `name` of the channel directories, in the client's order. A note is
// read only when it and its directory can be changed by no user but the caller
// and root; else its `problem` says why not.
std::vector<ChannelNote> channel_notes(const std::vector<std::string>& dirs, const char* name) {
  std::vector<ChannelNote> notes;
  for (const std::string& dir : dirs) {
    ChannelNote note{dir + "/" + name, {}, {}};
    if (!platform::file_exists(note.path.c_str()))
      continue;
    if (const platform::FileError e = platform::check_directory(dir); e) {
      note.problem = note.path + " is not used: " + e.reason;
    } else if (const platform::FileError r =
                   platform::read_file(note.path, platform::Trust::kOwn, &note.text);
               r) {
      note.problem = note.path + " is not used: " + r.with_remedy(note.path);
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

// The one line of `text` without its end; empty when `text` is not one line.
std::string only_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  return end != std::string::npos && end + 1 == text.size() ? text.substr(0, end) : std::string();
}

}  // namespace

std::string known_schedule(std::string* tried, std::string* problem) {
  tried->clear();
  problem->clear();
  const std::vector<std::string> dirs = platform::channel_dirs();
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    *tried += (i == 0 ? "" : i + 1 == dirs.size() ? " or " : ", ") + dirs[i];
  }
  for (const ChannelNote& note : channel_notes(dirs, kScheduleNote)) {
    if (!note.problem.empty()) {
      *problem = note.problem;
      continue;
    }
    const std::string schedule = only_line(note.text);
    if (schedule.empty() || schedule[0] != '/') {
      *problem = note.path + " names no schedule file";
      continue;
    }
    // The schedule's place passes the check the daemon makes before it reads it.
    if (const std::string why_not = untrusted_place(directory_part(schedule), schedule);
        !why_not.empty()) {
      *problem = why_not;
      continue;
    }
    return schedule;
  }
  return std::string();
}

std::string known_zone() {
  const std::vector<ChannelNote> notes = channel_notes(platform::channel_dirs(), kZoneNote);
  if (notes.empty() || !notes[0].problem.empty())
    return std::string();
  const std::string zone = only_line(notes[0].text);
  return platform::is_zone_name(zone) ? zone : std::string();
}

OfflineSchedule::OfflineSchedule(const std::string& schedule)
    : log_(std::string(), stderr),
      store_(fs_, log_, schedule, directory_part(schedule) + "/TAVO2.BAK", nullptr,
             directory_part(schedule) + "/" + kRecordName) {}

int OfflineSchedule::open() {
  // The daemon's lock on the schedule: held by a daemon that runs but does not
  // answer (its channel failed), and held here while this one works on it, so that
  // a daemon does not start half-way.
  const std::string lock = directory_part(store_.tavo2datfile()) + "/TAVO2.LCK";
  long holder = 0;
  std::string problem;
  int rc = platform::hold_lock_file(lock.c_str(), &holder, &problem);
  for (unsigned waited = 0; rc == EAGAIN && waited < kLockWaitMs; waited += kLockPollMs) {
    platform::sleep_ms(kLockPollMs);
    rc = platform::hold_lock_file(lock.c_str(), &holder, &problem);
  }
  if (rc != 0) {
    if (rc == EAGAIN) {
      fprintf(stderr,
              "A daemon (process id %ld) serves %s but does not answer on its channel; the "
              "schedule is left to it\n",
              holder, store_.tavo2datfile().c_str());
    } else {
      fprintf(stderr, "Cannot take %s: %s\n", lock.c_str(),
              problem.empty() ? strerror(rc) : problem.c_str());
    }
    return 1;
  }
  // The record's spare, which the daemon keeps beside its channel while the record
  // cannot be written: read in its place when newer, and written as the daemon
  // would.
  const std::string record = directory_part(store_.tavo2datfile()) + "/" + kRecordName;
  for (const std::string& dir : platform::channel_dirs()) {
    const std::string spare = spare_record_name(dir, record);
    if (platform::file_exists(spare.c_str()) ||
        platform::file_exists((dir + "/" + kScheduleNote).c_str())) {
      store_.set_spare_record(spare);
      break;
    }
  }
  store_.load_record();
  // As at a start of the daemon in this minute: a line for it or a later one may
  // still start; the daemon, once back, starts those whose minute passed meanwhile
  // with the record's catch-up.
  store_.first_tick(minute_key(platform::get_date_time()));
  const int read = store_.read_schedule();
  if (read != 0) {
    fprintf(stderr, "The daemon is not running, and its schedule %s cannot be read\n",
            store_.tavo2datfile().c_str());
  }
  return read;
}

// The daemon may have dealt with the current minute before it stopped: a job for
// it (now) would count as passed when the daemon is back. After each stored line
// the record says the minute before instead, so that the daemon starts the job,
// once, as one due while it was not running. When the record cannot be written
// the job stays stored and the error is said (the daemon would report the job as
// passed).
Submission OfflineSchedule::submit(const std::string& line, bool mail) {
  Submission s = store_.submit(line, mail);
  if (s.stored)
    store_.hand_back_current_minute();
  return s;
}

Submission OfflineSchedule::submit_script(const std::string& words, const std::string& script,
                                          bool mail) {
  const std::string dir = job_scripts_dir(store_.tavo2datfile());
  // A name that none of the daemon's own can take: the daemon counts from 1 after
  // the seconds, this one names the process.
  std::string name;
  for (int n = 1;; ++n) {
    name = std::to_string(platform::utc_now_ms() / 1000) + "-at" +
           std::to_string(platform::process_id()) + "-" + std::to_string(n);
    if (!platform::file_exists((dir + "/" + name).c_str()))
      break;
  }
  Submission s;
  std::string problem;
  if (write_job_script(dir, name, script, &problem) != 0) {
    s.reason = problem;
    return s;
  }
  const std::string path = dir + "/" + name;
  s = store_.submit(words + kJobShell + " " + path + " ", mail);
  if (!s.stored) {
    platform::remove_file(path);
    return s;
  }
  store_.hand_back_current_minute();
  return s;
}

void OfflineSchedule::list(const std::function<void(const AtPROCESS&, JobState)>& fn) {
  store_.list(fn);
}

Removal OfflineSchedule::remove(uint32_t id, std::string* reason) {
  const Removal r = store_.remove(id, reason);
  // The record keeps the job from ever starting; the line and its script leave now.
  if (r == Removal::kRemoved) {
    store_.match_at(minute_key(platform::get_date_time()));  // takes the removal into the lists
    store_.clean_AT();
  }
  return r;
}

bool OfflineSchedule::show(uint32_t id, std::string* line) {
  return store_.show(id, line);
}

}  // namespace tavo2
