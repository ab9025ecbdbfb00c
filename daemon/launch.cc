#include "daemon/launch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/cronstart.h"
#include "daemon/jobid.h"
#include "daemon/jobscript.h"
#include "daemon/log.h"
#include "daemon/runs.h"
#include "daemon/settings.h"
#include "daemon/tickplan.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2 {
namespace {

// The session type of each `type` (VDM, OS2, PM) for `visual` WIND and FULL.
constexpr uint16_t kSessionTypes[3][2] = {
    {platform::SSF_TYPE_WINDOWEDVDM, platform::SSF_TYPE_VDM},
    {platform::SSF_TYPE_WINDOWABLEVIO, platform::SSF_TYPE_FULLSCREEN},
    {platform::SSF_TYPE_PM, platform::SSF_TYPE_PM},
};

// The user a mail of every end goes to when MAILTO names nobody: the daemon's,
// who alone submits its one-shot jobs. Looked up only when such a mail is wanted.
std::string submitter(const NoticeSettings* entry_notices) {
  return entry_notices != nullptr && entry_notices->always ? platform::user_name() : std::string();
}

void report_done(const PROCESS* proc, Log& out) {
  out.both("done!\n");
  if (proc->comment()[0] != '\0')
    out.log("\n");
}

}  // namespace

std::string shell_word(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                strchr("_./+-,:@%=", c) != nullptr;
    if (!safe)
      plain = false;
  }
  if (plain)
    return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string run_time(double seconds) {
  char text[64];
  if (seconds < 59.95) {
    snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
    return text;
  }
  long total = lround(seconds);
  long h = total / 3600, min = total / 60 % 60, s = total % 60;
  if (h > 0) {
    snprintf(text, sizeof text, "%ld h %02ld min %02ld s", h, min, s);
  } else {
    snprintf(text, sizeof text, "%ld min %02ld s", min, s);
  }
  return text;
}

std::string job_end_line(const std::string& job, const std::string& comment,
                         const platform::SessionEnd& end, const platform::DATETIME& now,
                         int64_t timed_out_s) {
  // A long command is cut so that the status at the end of the line stays within
  // what the log keeps of a message.
  std::string who = job.size() > kEndLineJob ? job.substr(0, kEndLineJob - 3) + "..." : job;
  who += " (pid " + std::to_string(end.pid);
  if (!comment.empty())
    who += ", " + comment;
  who += ")  on " + date_stamp(now);
  const std::string after = " after " + run_time(end.seconds) + "\n";
  if (timed_out_s > 0)
    return "ERROR: Ended " + who + ": " + timed_out_text(timed_out_s) + ", " + end_status(end) +
           after;
  if (end.signaled) {
    return "ERROR: Ended " + who + ": signal " + std::to_string(end.code) +
           (end.signal_name.empty() ? "" : " (SIG" + end.signal_name + ")") +
           (end.core_dumped ? ", core dumped," : "") + after;
  }
  if (end.code == 126 || end.code == 127) {
    return "ERROR: Could not run " + who + ": exit status " + std::to_string(end.code) +
           (end.code == 126 ? " (command cannot execute)" : " (command not found)") + after;
  }
  return std::string(end.code != 0 ? "ERROR: " : "") + "Ended " + who + ": exit status " +
         std::to_string(end.code) + after;
}

void report_job_end(const std::string& job, const std::string& comment,
                    const platform::SessionEnd& end, Log& out, int64_t timed_out_s) {
  const std::string line = job_end_line(job, comment, end, platform::get_date_time(), timed_out_s);
  auto hold = out.hold_line();
  out.both("%s", line.c_str());
  out.flush_console();
}

void build_start_data(const PROCESS& proc, const char* interpreter, platform::STARTDATA* sdata) {
  sdata->Related =
      proc.as_child != 0 ? platform::SSF_RELATED_CHILD : platform::SSF_RELATED_INDEPENDENT;
  sdata->FgBg =
      proc.priority != 0 || proc.minimized != 0 ? platform::SSF_FGBG_BACK : platform::SSF_FGBG_FORE;
  // A type or visual outside the table (no record of the reader has one) gets
  // a session type that the start refuses.
  if (proc.type >= 0 && proc.type <= 2 && proc.visual >= 0 && proc.visual <= 1) {
    sdata->SessionType = kSessionTypes[proc.type][proc.visual];
  } else {
    sdata->SessionType = 0;
  }
  if (proc.minimized != 0) {
    sdata->PgmControl = platform::SSF_CONTROL_MINIMIZE;
  } else if (proc.type == kTypePM && proc.visual == 1) {
    sdata->PgmControl = platform::SSF_CONTROL_MAXIMIZE;
  } else {
    sdata->PgmControl = platform::SSF_CONTROL_VISIBLE;
  }

  sdata->PgmInputs.clear();
  sdata->Directory.clear();
  sdata->Input.reset();
  if (proc.cron != 0) {
    // As cron starts it: SHELL -c COMMAND in HOME, with cron's variables and the
    // environment lines', its "%" text on standard input.
    CronStart start = cron_start(proc, platform::user_name());
    sdata->PgmName = std::move(start.shell);
    sdata->PgmInputs = {"-c", std::move(start.command)};
    sdata->Directory = std::move(start.dir);
    sdata->Environment = std::move(start.env);
    if (!start.input.empty())
      sdata->Input = std::move(start.input);
    return;
  }
  if (proc.cmdfile != 0) {
    sdata->PgmName = interpreter != nullptr ? interpreter : kDefaultInterpreter;
    std::string local = platform::local_program(proc.exec());
    std::string command = local.empty() ? std::string(proc.exec()) : shell_word(local);
    sdata->PgmInputs.push_back("-c");
    sdata->PgmInputs.push_back(command + " " + proc.opts);
  } else {
    sdata->PgmName = proc.exec();
    const char* p = proc.opts;
    while (*p != '\0') {
      const char* blank = strchr(p, ' ');
      std::size_t len = blank != nullptr ? static_cast<std::size_t>(blank - p) : strlen(p);
      if (len > 0)
        sdata->PgmInputs.emplace_back(p, len);
      p += len;
      if (*p == ' ')
        ++p;
    }
  }
  // An AT entry: the variables in force where the schedule's marker stands (and
  // the notice settings at its line). An entry of tavo2's form keeps the
  // daemon's environment: its variables only say whom its ends are told.
  sdata->Environment.clear();
  if (proc.inAT != 0) {
    for (const char* const* v = proc.texts->env; v != nullptr && *v != nullptr; ++v)
      sdata->Environment.emplace_back(*v);
  }
}

namespace {

// The caller's drive and directory, to be put back after a job's start. When the
// current directory lies on no mapped drive, the host directory is put back.
class SavedPlace {
 public:
  SavedPlace() {
    on_drive_ = platform::query_current_disk(&drive_) == 0 &&
                platform::query_current_dir(drive_, &dir_) == 0;
    if (!on_drive_)
      dir_ = platform::current_directory();
  }
  // After a failure to enter the job's directory, which leaves the directories
  // as they were: the drive alone (or the host directory, when not on a drive).
  void restore_drive() const {
    if (on_drive_) {
      platform::set_default_disk(drive_);
    } else {
      platform::set_current_dir(dir_.c_str());
    }
  }
  void restore() const {
    if (on_drive_) {
      platform::set_default_disk(drive_);
      platform::set_current_dir(("\\" + dir_).c_str());
    } else {
      platform::set_current_dir(dir_.c_str());
    }
  }

 private:
  int drive_ = 0;
  std::string dir_;  // on a drive: without drive and leading backslash
  bool on_drive_ = false;
};

// Makes the job's drive, then its directory current. On failure returns false with
// the error for the launch line ("DosChdir failed: ..."); nothing of the caller's
// place has changed then.
bool enter_job_place(const PROCESS& proc, const SavedPlace& saved, std::string* error) {
  char text[400];
  if (proc.drive != -1) {
    if (int rc = platform::set_default_disk(proc.drive + 1); rc != 0) {
      snprintf(text, sizeof text, "DosSelectDisk failed: %d (disk: %c)", rc, 'A' + proc.drive);
      *error = text;
      return false;
    }
  }
  if (proc.path()[0] != '\0') {
    if (int rc = platform::set_current_dir(proc.path()); rc != 0) {
      saved.restore_drive();
      snprintf(text, sizeof text, "DosChdir failed: %d (path: %s)", rc, proc.path());
      *error = text;
      return false;
    }
  }
  return true;
}

}  // namespace

// One started job, shared by its start and the two calls the job watcher makes
// for it (its output and its end), which come one after the other on the
// watcher's thread, never at once.
struct JobRun : std::enable_shared_from_this<JobRun> {
  JobRun(Log& out, const LaunchSettings& settings, const NoticeSettings* entry_notices,
         std::string job, std::string comment, std::string name, std::string id)
      : out(out),
        records(settings.records),
        metrics(settings.metrics),
        running(settings.running),
        job(std::move(job)),
        comment(std::move(comment)),
        name(std::move(name)),
        id(std::move(id)) {
    NoticeSettings wanted = with_entry(settings.notices, entry_notices, submitter(entry_notices));
    if (wanted.mails() || wanted.hooks()) {
      notices = std::make_shared<const NoticeSettings>(std::move(wanted));
      if (settings.output == JobOutputMode::kLog)
        kept.emplace(kOutputKept);
    }
  }

  // The run's lines, named once the process id is known (at the first output).
  OutputLines& lines_of(uint32_t pid) {
    if (!lines)
      lines.emplace(output_prefix(name, pid, id));
    return *lines;
  }
  // Writes what `text` has gathered.
  void write() {
    if (!text.empty())
      out.write_lines(text);
    text.clear();
  }

  Log& out;
  RunRecords* const records;
  Metrics* const metrics;
  RunningEntries* const running;
  const std::string job;
  const std::string comment;
  const std::string name;
  const std::string id;  // a one-shot job's id, or empty
  std::optional<OutputLines> lines;
  std::string text;  // lines to write, kept for its capacity
  // Whom the end is told to (null: nobody), and the output they get.
  std::shared_ptr<const NoticeSettings> notices;
  std::optional<KeptOutput> kept;
  // Filled in by the start before its launch line is out.
  RunStart start;
  bool captured = false;
  uint32_t sid = 0;
  uint64_t running_id = 0;  // its note in `running`, or 0
  // A one-shot job's script in `jobs_dir` (empty: none), removed at its end.
  std::string jobs_dir;
  std::string script;
  int64_t limit_s = 0;      // its time limit, or 0
  uint64_t limit_call = 0;  // the watcher's call at the time limit, or 0

  // Watches the time limit of the started job (`start.pid`, `sid`), `limit_s`.
  void watch_limit() {
    if (limit_s <= 0)
      return;
    limit_call =
        platform::call_on_watcher_after(static_cast<uint64_t>(limit_s) * 1000,
                                        [run = shared_from_this()] { run->limit_reached(); });
  }

  // The job's output and its end, told on the watcher thread: at once, or, while
  // the launch line is not out, once it is. A job can write and end before its
  // start is over; it is told after its launch line all the same, and the watcher
  // does not wait for the start meanwhile.
  void output(uint32_t pid, std::string_view piece) {
    if (!parked([&] { return [this, pid, text = std::string(piece)] { take_output(pid, text); }; }))
      take_output(pid, piece);
  }
  void ended(const platform::SessionEnd& end) {
    if (!parked([&] { return [this, end] { tell_end(end); }; }))
      tell_end(end);
  }
  // On the watcher thread: the time limit has come while the job runs.
  void limit_reached() {
    if (!parked([&] { return [this] { end_for_limit(); }; }))
      end_for_limit();
  }
  // The launch line is out (and `start` and `captured` filled in): what waited is
  // told on the watcher thread, in order, and from then on everything at once.
  void line_written() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) {
        line_out_ = true;
        return;
      }
    }
    platform::run_on_watcher([run = shared_from_this()] { run->tell_waiting(); });
  }

 private:
  // On the watcher thread: tells what waited, and what comes meanwhile, until
  // nothing waits.
  void tell_waiting() {
    for (;;) {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
          line_out_ = true;
          return;
        }
        now.swap(waiting_);
      }
      for (auto& tell : now) tell();
    }
  }

  // Keeps what `make` makes for after the launch line, and returns true, while the
  // line is not out.
  template <typename Make>
  bool parked(Make&& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_out_)
      return false;
    waiting_.emplace_back(make());
    return true;
  }
  // Tells of the end of the job: its last output, its end line and its record.
  void tell_end(const platform::SessionEnd& end);
  // The job has run for its time limit: it and its process group get SIGTERM,
  // and what is left of them SIGKILL kKillGraceMs later.
  void end_for_limit();
  void kill_the_rest();
  void take_output(uint32_t pid, std::string_view piece) {
    lines_of(pid).take(piece, &text);
    write();
    if (kept)
      kept->take(piece);
  }

  std::mutex mutex_;  // guards the two below
  bool line_out_ = false;
  std::vector<std::function<void()>> waiting_;
  // Watcher thread only, from the start's launch line on.
  bool ended_ = false;
  int64_t timed_out_s_ = 0;  // the limit it reached, or 0
  uint64_t kill_call_ = 0;   // the watcher's call of SIGKILL, or 0
};

namespace {

constexpr uint16_t kSessionOutput[] = {platform::kOutputCapture, platform::kOutputInherit,
                                       platform::kOutputDiscard};

}  // namespace

void JobRun::end_for_limit() {
  if (ended_)
    return;  // its end came first
  timed_out_s_ = limit_s;
  if (metrics != nullptr)
    metrics->timed_out();
  out.both("NOTE: %s (pid %u) %s: it and its process group get SIGTERM, and SIGKILL in %llu s\n",
           job.c_str(), start.pid, timed_out_text(limit_s).c_str(),
           static_cast<unsigned long long>(kKillGraceMs / 1000));
  platform::signal_session(sid, start.pid, platform::SessionSignal::kTerminate);
  kill_call_ = platform::call_on_watcher_after(
      kKillGraceMs, [run = shared_from_this()] { run->kill_the_rest(); });
}

void JobRun::kill_the_rest() {
  if (platform::signal_session(sid, start.pid, platform::SessionSignal::kAsk) != 0)
    return;  // nothing of it is left
  out.both(
      "NOTE: %s (pid %u) %s: what of its process group still runs %llu s after SIGTERM gets "
      "SIGKILL\n",
      job.c_str(), start.pid, timed_out_text(timed_out_s_).c_str(),
      static_cast<unsigned long long>(kKillGraceMs / 1000));
  platform::signal_session(sid, start.pid, platform::SessionSignal::kKill);
}

void JobRun::tell_end(const platform::SessionEnd& end) {
  ended_ = true;
  if (running != nullptr && running_id != 0)
    running->remove(running_id);
  if (limit_call != 0 && timed_out_s_ == 0)
    platform::cancel_watcher_call(limit_call);
  // After its time limit: SIGKILL stays due while its process group lives on
  // (the group keeps its number until its last process is gone).
  if (kill_call_ != 0 &&
      platform::signal_session(sid, start.pid, platform::SessionSignal::kAsk) != 0)
    platform::cancel_watcher_call(kill_call_);
  lines_of(end.pid).finish(&text);
  write();
  report_job_end(job, comment, end, out, timed_out_s_);
  const int64_t now = platform::utc_now_ms();
  if (metrics != nullptr) {
    metrics->ended(start.line, start.entry, start.due.at, now,
                   end.signaled ? 128 + end.code : end.code, timed_out_s_ > 0);
  }
  if (records != nullptr) {
    std::optional<uint64_t> bytes;
    if (captured)
      bytes = lines ? lines->bytes() : 0;
    const std::string warning = records->append(
        end_record(start, end, now, platform::utc_offset(now / 1000), bytes, timed_out_s_));
    if (!warning.empty())
      out.write_lines(warning);
  }
  if (notices != nullptr) {
    RunFacts facts;
    facts.command = job;
    facts.name = name;
    facts.entry = start.entry;
    facts.line = start.line;
    facts.id = id;
    facts.end = end;
    facts.timed_out_s = timed_out_s_;
    if (kept && captured)
      facts.output = kept->text();
    notify_end(*notices, facts, out);
  }
  if (!script.empty())
    platform::remove_from_directory(jobs_dir, script);
}

bool plan_start(const PROCESS& proc, const char* comspec, StartPlan* plan, std::string* error) {
  const SavedPlace saved;
  if (!enter_job_place(proc, saved, error))
    return false;
  platform::STARTDATA sdata;
  build_start_data(proc, comspec, &sdata);
  plan->dir = platform::current_directory();
  plan->program = platform::local_program(sdata.PgmName.c_str());
  plan->argv.assign(1, platform::host_path(sdata.PgmName));
  plan->argv.insert(plan->argv.end(), sdata.PgmInputs.begin(), sdata.PgmInputs.end());
  saved.restore();
  return true;
}

namespace {

// The record of a start of `proc`'s job due at `due`, its time not yet known.
RunStart run_start_of(const PROCESS& proc, const Due& due) {
  RunStart start;
  start.line = proc.line;
  start.entry = proc.origline != nullptr ? proc.origline : "";
  start.id = run_id(proc);
  start.due = due;
  return start;
}

// The name that `proc`'s output lines, notices and hook carry: its program's,
// also when its command is a line in cron's form.
std::string name_of(const PROCESS& proc) {
  return proc.cron != 0 ? shell_job_name(proc.exec()) : job_name(proc.exec());
}

// The run of `proc`'s job: what its end line names it by.
std::shared_ptr<JobRun> run_of(const PROCESS& proc, Log& out, const LaunchSettings& settings,
                               const NoticeSettings* entry_notices, const std::string& id) {
  std::string job = proc.exec();
  if (proc.opts[0] != '\0' && proc.cron == 0)  // a cron line's opts: its input
    job = job + " " + proc.opts;
  std::string comment = proc.comment();
  if (!comment.empty() && comment.back() == '\n')
    comment.pop_back();
  // A one-shot job's end names it by its id, as its start and its acceptance do.
  if (job_id_of(proc) != 0)
    comment = "job " + job_id_text(job_id_of(proc)) + (comment.empty() ? "" : ", " + comment);
  return std::make_shared<JobRun>(out, settings, entry_notices, job, comment, name_of(proc), id);
}

// Whom `settings` and `entry_notices` name is told that `proc`'s job could not
// start, on the watcher thread, as the ends of jobs are told.
void notify_failed_start(const PROCESS& proc, const RunStart& start, const std::string& error,
                         Log& out, const LaunchSettings& settings,
                         const NoticeSettings* entry_notices) {
  NoticeSettings notices = with_entry(settings.notices, entry_notices, submitter(entry_notices));
  if (!notices.mails() && !notices.hooks())
    return;
  RunFacts facts;
  facts.command = proc.exec();
  if (proc.opts[0] != '\0')
    facts.command = facts.command + " " + proc.opts;
  facts.name = name_of(proc);
  facts.entry = start.entry;
  facts.line = start.line;
  facts.id = start.id;
  facts.start_error = error;
  auto tell = [notices = std::move(notices), facts = std::move(facts), &out] {
    notify_end(notices, facts, out);
  };
  if (platform::run_on_watcher(tell) != 0)
    tell();
}

// A start that failed: `error` completes the launch line, and the start is
// counted and recorded.
void report_failed_start(const PROCESS& proc, RunStart& start, const std::string& error, Log& out,
                         const LaunchSettings& settings, const NoticeSettings* entry_notices) {
  out.both("ERROR: %s\n", error.c_str());
  notify_failed_start(proc, start, error, out, settings, entry_notices);
  start.utc_ms = platform::utc_now_ms();
  if (start.due.on_arrival)
    start.due.utc_ms = start.utc_ms;
  if (settings.metrics != nullptr) {
    settings.metrics->started(proc, start.due.at, start.utc_ms,
                              start.utc_ms - start.due.utc_ms >= 60000, false);
  }
  if (settings.records == nullptr)
    return;
  start.offset_sec = platform::utc_offset(start.utc_ms / 1000);
  start.error = error;
  const std::string warning = settings.records->append(start_record(start));
  if (!warning.empty())
    out.both("%s", warning.c_str());
}

// A start that succeeded: "done!" completes the launch line, which goes out;
// the start is counted and recorded, then what the job told meanwhile.
void report_started(PROCESS& proc, JobRun& run, const platform::SessionStarted& started, Log& out,
                    const LaunchSettings& settings) {
  RunStart& start = run.start;
  start.offset_sec = platform::utc_offset(start.utc_ms / 1000);
  run.captured = started.output == platform::kOutputCapture;
  report_done(&proc, out);
  out.write_gathered();
  // The start is counted and recorded before the run may tell its end: a job
  // that ends at once would otherwise have its end record before its start.
  if (settings.metrics != nullptr) {
    settings.metrics->started(proc, start.due.at, start.utc_ms,
                              start.utc_ms - start.due.utc_ms >= 60000, true);
  }
  std::string records_warning;
  if (settings.records != nullptr)
    records_warning = settings.records->append(start_record(start));
  run.line_written();
  if (!records_warning.empty())
    out.both("%s", records_warning.c_str());
  if (started.output_error != 0) {
    out.both("WARNING: Output of %s (pid %u) goes to the daemon's own output: error %d\n",
             name_of(proc).c_str(), proc.pid, started.output_error);
  }
}

}  // namespace

RunLimits run_limits(const PROCESS& proc) {
  if (proc.inAT != 0)
    return {};
  const EntrySettings& s = settings_of(proc);
  return RunLimits{s.overlap == Overlap::kSkip, s.timeout_s};
}

bool skip_overlapping_start(const PROCESS& proc, const Due& due, Log& out,
                            const LaunchSettings& settings,
                            const std::function<bool()>& text_unique) {
  if (settings.running == nullptr || proc.inAT != 0)
    return false;
  const std::optional<RunningEntries::Run> run = settings.running->running(proc, text_unique);
  if (!run)
    return false;
  RunStart skipped = run_start_of(proc, due);
  skipped.utc_ms = platform::utc_now_ms();
  skipped.offset_sec = platform::utc_offset(skipped.utc_ms / 1000);
  const int64_t since_sec = run->start_utc_ms / 1000;
  const int32_t since_offset = platform::utc_offset(since_sec);
  out.both("NOTE: Skipped %s  on %s: its run started on %s (pid %u) still runs\n", proc.exec(),
           date_stamp(due.local).c_str(),
           date_stamp(local_date_time(since_sec + since_offset, since_offset)).c_str(), run->pid);
  if (settings.metrics != nullptr)
    settings.metrics->skipped(kSkipOverlap);
  if (settings.records != nullptr) {
    const std::string warning =
        settings.records->append(skip_record(skipped, kSkipOverlap, run->pid));
    if (!warning.empty())
      out.both("%s", warning.c_str());
  }
  return true;
}

bool AppLauncher::skip(const PROCESS& proc, const Due& due, const JobLists& jobs) {
  if (!run_limits(proc).skip_overlap)
    return false;
  return skip_overlapping_start(proc, due, out_, settings, [&proc, &jobs] {
    int same = 0;
    for (const PROCESS* p = jobs.procHead; p != nullptr && same < 2; p = p->next)
      same += strcmp(p->origline, proc.origline) == 0 ? 1 : 0;
    return same == 1;
  });
}

std::optional<NoticeSettings> entry_notices(const PROCESS& proc, const std::string& jobs_dir) {
  std::optional<NoticeSettings> own = entry_notice_settings(proc.texts->env);
  if (proc.cron != 0) {
    // A line in cron's form runs with variables of its own (cron's HOME, SHELL
    // and PATH, and its environment lines'): its mail shows those.
    if (!own)
      own.emplace();
    for (std::string& v : cron_start(proc, platform::user_name()).env) {
      for (const char* name : kMailEnvNames) {
        const std::size_t len = strlen(name);
        if (v.compare(0, len, name) == 0 && v.size() > len && v[len] == '=') {
          own->env.push_back(std::move(v));
          break;
        }
      }
    }
  }
  if (proc.inAT != 0 && !jobs_dir.empty() && has_mail_mark(jobs_dir, proc.origline)) {
    if (!own)
      own.emplace();
    own->always = true;
  }
  return own;
}

int AppLauncher::launch(PROCESS* proc, const Due& due, const std::string& on_passing) {
  const std::optional<NoticeSettings> own = entry_notices(*proc, settings.jobs_dir);
  return launch_app(proc, comspec_, out_, settings, due, on_passing, own ? &*own : nullptr,
                    run_limits(*proc));
}

bool passing_failure(int error) {
  return error == EAGAIN || error == EMFILE || error == ENFILE || error == ENOMEM;
}

int launch_app(PROCESS* proc, const char* comspec, Log& out, const LaunchSettings& settings,
               const Due& due, const std::string& on_passing, const NoticeSettings* entry_notices,
               const RunLimits& limits) {
  RunStart start = run_start_of(*proc, due);
  // A job without a drive and directory of its own runs in the daemon's: nothing
  // to enter, and nothing to restore.
  std::optional<SavedPlace> saved;
  if (proc->drive != -1 || proc->path()[0] != '\0') {
    saved.emplace();
    std::string error;
    if (!enter_job_place(*proc, *saved, &error)) {
      report_failed_start(*proc, start, error, out, settings, entry_notices);
      return kStartRefused;
    }
  }
  platform::STARTDATA sdata;
  build_start_data(*proc, comspec, &sdata);
  const std::shared_ptr<JobRun> run = run_of(*proc, out, settings, entry_notices, start.id);
  sdata.Output = kSessionOutput[static_cast<int>(settings.output)];
  sdata.OutputQ = [run](uint32_t pid, std::string_view piece) { run->output(pid, piece); };
  sdata.TermQ = [run](const platform::SessionEnd& end) { run->ended(end); };
  uint32_t newSID = 0;
  uint32_t newPID = 0;
  platform::SessionStarted started;
  const int rc = platform::start_session(sdata, &newSID, &newPID, &started);
  start.utc_ms = platform::utc_now_ms();
  if (start.due.on_arrival)
    start.due.utc_ms = start.utc_ms;
  if (saved)
    saved->restore();
  if (rc != 0) {
    char text[128];
    char error[200];
    // The GNU form returns the text, in `text` or a static string.
    snprintf(error, sizeof error, "DosStartSession failed: %d (%s)", rc,
             strerror_r(rc, text, sizeof text));
    // A line in cron's form starts SHELL in HOME: a start that fails at either
    // says which.
    std::string suffix = passing_failure(rc) ? on_passing : std::string();
    if (!sdata.Directory.empty() && !platform::directory_exists(sdata.Directory))
      suffix = "; HOME (" + sdata.Directory + ") is not a directory";
    else if (proc->cron != 0 && (rc == ENOENT || rc == EACCES))
      suffix = "; SHELL (" + sdata.PgmName + ") cannot be started";
    report_failed_start(*proc, start, error + suffix, out, settings, entry_notices);
    return rc;
  }
  start.pid = newPID;
  proc->pid = newPID;
  proc->sid = newSID;
  run->start = start;
  run->sid = newSID;
  // Noted before the launch line is out: the run's end, which waits for the
  // line, finds them.
  if (settings.running != nullptr && proc->inAT == 0)
    run->running_id = settings.running->add(start.entry, start.line, newPID, start.utc_ms);
  if (proc->inAT != 0) {
    run->jobs_dir = settings.jobs_dir;
    run->script = own_script_name(proc->origline, settings.jobs_dir);
  }
  run->limit_s = limits.timeout_s;
  run->watch_limit();
  report_started(*proc, *run, started, out, settings);
  return 0;
}

}  // namespace tavo2
