#include "check/edit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "check/preview.h"
#include "check/schedule.h"
#include "daemon/cleanup.h"
#include "daemon/filesystem.h"
#include "daemon/reader.h"
#include "daemon/startup.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2::check {
namespace {

// The lines of `text` without their line feeds; a last line without one counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The private directory of one edit, removed with what the editor left in it.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  ~PrivateDirectory() {
    if (!path_.empty())
      platform::remove_private_directory(path_);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes the writers' lock beside `path`; prints why it cannot be had.
bool lock_writers(const std::string& path, platform::WriterLock* lock) {
  const std::string name = writers_lock_file(path);
  const platform::FileError e = lock->acquire(name, kEditLockWaitMs);
  if (e.code == EAGAIN) {
    printf("tavo2-check: another program is still writing %s (it holds %s)\n", path.c_str(),
           name.c_str());
  } else if (e) {
    printf("tavo2-check: cannot lock %s: %s\n", name.c_str(), e.with_remedy(name).c_str());
  }
  return !e;
}

// Reads the schedule as the daemon reads it; prints the daemon's refusal or why it
// cannot be read.
bool read_as_daemon(const std::string& path, std::string* text) {
  const platform::FileError e = platform::read_file(path, platform::Trust::kChosen, text);
  if (!e)
    return true;
  if (e.code == EPERM) {
    printf("tavo2-check: %s: %s; it is not read\n", path.c_str(), e.with_remedy(path).c_str());
  } else {
    printf("tavo2-check: cannot read %s: %s\n", path.c_str(), e.reason.c_str());
  }
  return false;
}

// The copy's name in the private directory of the edit.
constexpr char kCopyName[] = "TAVO2.DAT";

int left_as_it_was(const std::string& path) {
  printf("tavo2-check: %s is left as it was\n", path.c_str());
  return 1;
}

}  // namespace

std::string editor_command(const char* visual, const char* editor) {
  for (const char* chosen : {visual, editor}) {
    if (chosen != nullptr && chosen[0] != '\0')
      return std::string(chosen) + " \"$1\"";
  }
  return "if command -v sensible-editor >/dev/null 2>&1; then exec sensible-editor \"$1\"; "
         "else exec vi \"$1\"; fi";
}

bool carry_daemon_changes(std::string_view base, std::string_view now, std::string_view edited,
                          std::string* merged, Carried* carried) {
  *carried = Carried{};
  if (now == base) {
    *merged = std::string(edited);
    return true;
  }
  const std::vector<std::string_view> before = split_lines(base);
  const std::vector<std::string_view> after = split_lines(now);
  // Walk both: a line of `base` is still in `now`, or the clean-up removed it. A
  // line that stands in both is taken as kept: were it removed and the same text
  // added again, the result would be the same.
  std::vector<std::string_view> removed;  // as the reader sees them: without a CR
  std::size_t j = 0;
  bool inAT = false;
  for (std::string_view line : before) {
    std::string_view seen = line;
    if (!seen.empty() && seen.back() == '\r')
      seen.remove_suffix(1);
    const bool marker = is_section_marker(seen);
    if (j < after.size() && after[j] == line) {
      ++j;
    } else if (inAT && !marker && (seen.empty() || seen[0] != '#')) {
      if (!seen.empty())
        removed.push_back(seen);
    } else {
      return false;
    }
    inAT = inAT || marker;
  }
  std::string text(edited);
  if (!removed.empty()) {
    StartedLines started;
    for (std::string_view line : removed) ++started[line];
    text = kept_lines(edited, std::move(started), &carried->removed);
  }
  if (j < after.size() && !text.empty() && text.back() != '\n')
    text += '\n';
  for (; j < after.size(); ++j) {
    text.append(after[j]);
    text += '\n';
    ++carried->appended;
  }
  *merged = std::move(text);
  return true;
}

namespace {

// The rounds of one edit: the editor on the copy, then the edited text installed
// with what the daemon changed meanwhile, or another round.
class EditRounds {
 public:
  EditRounds(const EditTarget& target, const std::string& temp_dir, const RunEditor& run_editor,
             const AskUser& ask, Log& out)
      : target_(target),
        path_(target.path),
        temp_dir_(temp_dir),
        copy_(temp_dir + "/" + kCopyName),
        run_editor_(run_editor),
        ask_(ask),
        out_(out) {}

  // Edits from `base`, the file's text when the edit began. Returns the exit code.
  int run(std::string base) {
    base_ = std::move(base);
    text_ = base_;
    for (;;) {
      std::string edited;
      if (!edit_copy(&edited))
        return left_as_it_was(path_);
      if (edited == base_) {
        printf("tavo2-check: no changes made\n");
        return 0;
      }
      if (const std::optional<int> done = install(edited))
        return *done;
    }
  }

 private:
  // Writes `text_` to the copy, runs the editor on it and reads it back.
  bool edit_copy(std::string* edited) const {
    if (const platform::FileError e =
            platform::write_into_directory(temp_dir_, kCopyName, text_, 0600)) {
      printf("tavo2-check: cannot write the copy %s: %s\n", copy_.c_str(), e.reason.c_str());
      return false;
    }
    fflush(stdout);
    if (const int status = run_editor_(copy_); status != 0) {
      printf("tavo2-check: the editor ended with status %d\n", status);
      return false;
    }
    if (const platform::FileError e = platform::read_from_directory(temp_dir_, kCopyName, edited)) {
      printf("tavo2-check: cannot read the edited copy %s: %s\n", copy_.c_str(), e.reason.c_str());
      return false;
    }
    return true;
  }

  // Under the writers' lock: the file as it is now, the daemon's changes since
  // `base_` carried into `edited`, and the result checked and installed. The exit
  // code, or nothing for another round.
  std::optional<int> install(const std::string& edited) {
    platform::WriterLock writers;
    if (!lock_writers(path_, &writers)) {
      if (!ask_("Edit again? (y/n) "))
        return left_as_it_was(path_);
      text_ = edited;
      return std::nullopt;
    }
    std::string now, merged;
    Carried carried;
    if (!read_as_daemon(path_, &now))
      return left_as_it_was(path_);
    if (!carry_daemon_changes(base_, now, edited, &merged, &carried)) {
      writers.release();
      return changed_meanwhile(edited, now);
    }
    if (merged == now) {
      printf("tavo2-check: no changes made\n");
      return 0;
    }
    return check_and_write(merged, now, carried, &writers);
  }

  // Another program changed the file in a way that cannot be carried into the
  // user's version: that version kept aside, and the current file edited anew.
  std::optional<int> changed_meanwhile(const std::string& edited, const std::string& now) {
    const std::string yours = temp_dir_ + "/TAVO2.DAT.yours";
    printf(
        "tavo2-check: %s was changed by another program during the edit; your version is "
        "not installed\n",
        path_.c_str());
    const bool kept = !platform::write_into_directory(temp_dir_, "TAVO2.DAT.yours", edited, 0600);
    if (kept)
      printf("Your version is in %s until this edit ends.\n", yours.c_str());
    if (!ask_("Edit the current file? (y/n) "))
      return left_as_it_was(path_);
    base_ = text_ = now;
    return std::nullopt;
  }

  // Checks `merged` as the daemon would read it and, when it refuses no line,
  // installs it; then releases `writers` and reports. `now` is the file it
  // replaces.
  std::optional<int> check_and_write(const std::string& merged, const std::string& now,
                                     const Carried& carried, platform::WriterLock* writers) {
    Schedule schedule;
    std::string error;
    if (!read_schedule_text(merged, &schedule, &error, target_.name)) {
      printf("tavo2-check: %s\n", error.c_str());
      return left_as_it_was(path_);
    }
    const bool refused = !schedule.refusals.empty();
    // The new version is written beside the file (beside a link's target) as
    // TAVO2.NEW, and renamed over it: the daemon reads the old text or the new one.
    platform::ReplaceOptions install;
    install.keep_attributes = true;
    install.temp = "TAVO2.NEW";
    const platform::FileError err =
        refused ? platform::FileError{} : platform::replace_file(path_, merged, install);
    writers->release();

    for (const std::string& refusal : schedule.refusals) fputs(refusal.c_str(), stdout);
    Zone zone(platform::utc_offset);
    print_check_report(schedule, zone, platform::utc_now_ms() / 1000, target_.verbose, out_);
    if (!refused && !err) {
      report_installed(carried);
      return 0;
    }
    if (err) {
      printf("tavo2-check: cannot install %s: %s\n", path_.c_str(), err.with_remedy(path_).c_str());
    }
    // The next round edits what was checked: the user's version with the daemon's
    // changes, which are now part of the file it is compared with.
    base_ = now;
    text_ = merged;
    if (!ask_("Edit again? (y/n) "))
      return left_as_it_was(path_);
    return std::nullopt;
  }

  void report_installed(const Carried& carried) const {
    if (carried.appended != 0) {
      printf("tavo2-check: %s added to %s during the edit kept at its end\n",
             plural(carried.appended, "line", "lines").c_str(), path_.c_str());
    }
    if (carried.removed != 0) {
      printf("tavo2-check: %s started during the edit and left out\n",
             plural(carried.removed, "AT line", "AT lines").c_str());
    }
    printf("tavo2-check: installed %s\n", path_.c_str());
  }

  const EditTarget& target_;
  const std::string& path_;
  const std::string temp_dir_;
  const std::string copy_;  // what the editor opens
  const RunEditor& run_editor_;
  const AskUser& ask_;
  Log& out_;
  std::string base_;  // the file as the user's version is compared with it
  std::string text_;  // what the editor opens next
};

}  // namespace

int edit_schedule(const EditTarget& target, const RunEditor& run_editor, const AskUser& ask,
                  Log& out) {
  const std::string& path = target.path;
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (const std::string problem = untrusted_place(dir, path); !problem.empty()) {
    printf("tavo2-check: %s\n", problem.c_str());
    return 1;
  }
  // The copy starts from a text that no append is writing at the moment; taking the
  // lock now also shows, before any work is done, that it can be had.
  std::string base;
  {
    platform::WriterLock writers;
    if (!lock_writers(path, &writers) || !read_as_daemon(path, &base))
      return 1;
  }
  int err = 0;
  PrivateDirectory temp(platform::make_private_directory("tavo2-check.", &err));
  if (temp.path().empty()) {
    printf("tavo2-check: cannot make a private temporary directory: %s\n", strerror(err));
    return 1;
  }
  return EditRounds(target, temp.path(), run_editor, ask, out).run(std::move(base));
}

int edit_main(const EditTarget& target, const std::string& editor_dir, Log& out) {
  platform::TerminationHold hold;
  const std::string command =
      editor_command(platform::get_env("VISUAL"), platform::get_env("EDITOR"));
  auto run_editor = [&](const std::string& copy) {
    const int status = platform::run_and_wait({"/bin/sh", "-c", command, "sh", copy}, editor_dir);
    const int sig = hold.noted();
    return sig != 0 ? 128 + sig : status;
  };
  auto ask = [&](const std::string& question) {
    fputs(question.c_str(), stdout);
    fflush(stdout);
    std::string answer;
    if (hold.noted() != 0 || !platform::read_input_line(&answer)) {
      fputs("\n", stdout);
      return false;
    }
    const std::size_t first = answer.find_first_not_of(" \t");
    return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
  };
  return edit_schedule(target, run_editor, ask, out);
}

}  // namespace tavo2::check
