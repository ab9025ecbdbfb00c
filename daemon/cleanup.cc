#include "daemon/cleanup.h"

#include <cstdio>
#include <cstring>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "platform/files.h"

namespace tavo2 {

std::string tavo2bakfile;

namespace {

// Reads the next line of any length into `line`, without its LF. Every byte is
// kept, a NUL byte included, so a line is always carried over whole. Returns false
// at the end of the file.
bool read_whole_line(FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = getc(f)) != EOF) {
    if (c == '\n')
      return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

void report_failure() {
  printf("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  log("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
}

// True when `line` is the line of an AT entry that was started.
bool started(const std::string& line) {
  for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
    if (proc->remove != 0 && line == proc->origline)
      return true;
  }
  return false;
}

}  // namespace

void clean_AT() {
  ScheduleLock lock(schedule_mutex);
  inAT = 0;
  FILE* in = fopen(tavo2datfile.c_str(), "r");
  if (in == nullptr)
    return;  // a schedule file that cannot be read is the reader's to report
  FILE* out = fopen(tavo2bakfile.c_str(), "w");
  if (out == nullptr) {
    fclose(in);
    report_failure();
    return;
  }
  // Lines are copied as they stand (a CR before the LF included); they are compared
  // as the reader saw them, without that CR.
  std::string raw;
  while (read_whole_line(in, &raw)) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    bool keep = true;
    if (line[0] == '@') {
      inAT = 1;
    } else if (inAT != 0 && line[0] != '#') {
      keep = !line.empty() && !started(line);
    }
    if (keep) {
      fwrite(raw.data(), 1, raw.size(), out);
      fputc('\n', out);
    }
  }
  bool read_ok = !ferror(in);
  fclose(in);
  bool written = platform::flush_file(out);
  written = fclose(out) == 0 && written;
  if (!read_ok || !written ||
      platform::replace_file(tavo2bakfile.c_str(), tavo2datfile.c_str()) != 0) {
    remove(tavo2bakfile.c_str());
    report_failure();
    return;
  }
  read_schedule();
  check_something_to_do();
}

}  // namespace tavo2
