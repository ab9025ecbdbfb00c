#include "daemon/cleanup.h"

#include <cstdio>
#include <string_view>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "platform/files.h"

namespace tavo2 {

namespace {

// True when `line` is the line of an AT entry that was started.
bool started(std::string_view line) {
  for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
    if (proc->remove != 0 && line == proc->origline)
      return true;
  }
  return false;
}

bool any_started() {
  for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
    if (proc->remove != 0)
      return true;
  }
  return false;
}

// The schedule's text without the lines of started AT entries and without the
// empty lines of the AT section. Kept lines are copied as they stand (a CR before
// the LF included) and each ends with a LF; they are compared as the reader saw
// them, without that CR. `*dropped` counts the started lines left out.
std::string lines_that_stay(std::string_view content, int* dropped) {
  std::string kept;
  kept.reserve(content.size() + 1);
  *dropped = 0;
  bool in_at = false;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view raw = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    bool keep = true;
    if (!line.empty() && line[0] == '@') {
      in_at = true;
    } else if (in_at && (line.empty() || line[0] != '#')) {
      if (!line.empty() && started(line)) {
        keep = false;
        ++*dropped;
      } else {
        keep = !line.empty();
      }
    }
    if (keep) {
      kept.append(raw);
      kept += '\n';
    }
  }
  return kept;
}

void report_rewrite_failure() {
  printf("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  log("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
}

}  // namespace

void clean_AT() {
  ScheduleLock lock(schedule_mutex);
  inAT = 0;
  // Nothing started, nothing to remove: the file is left as it is, its owner, its
  // links and its modification time included.
  if (!any_started())
    return;
  std::string content;
  if (platform::read_whole_file(tavo2datfile, &content) != 0) {
    report_rewrite_failure();
    return;
  }
  int dropped = 0;
  const std::string kept = lines_that_stay(content, &dropped);
  if (dropped == 0) {
    // The started lines are gone already (the file was changed since it was read,
    // and the next tick reads it again): nothing to rewrite.
    for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) proc->remove = 0;
    return;
  }
  if (platform::rewrite_file(tavo2datfile, kBackupName, kept) != 0) {
    report_rewrite_failure();
    return;
  }
  read_schedule();
  check_something_to_do();
}

}  // namespace tavo2
