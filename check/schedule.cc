#include "check/schedule.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "check/preview.h"
#include "daemon/jobs.h"
#include "daemon/nextmatch.h"
#include "daemon/reader.h"
#include "platform/drives.h"
#include "platform/files.h"

namespace tavo2::check {
namespace {

// The blank-separated fields of `line` from field number `first` (0 = the first).
std::vector<std::string> fields_from(const std::string& line, int first) {
  std::vector<std::string> fields;
  std::size_t p = 0;
  for (int n = 0;; ++n) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p == line.size())
      break;
    std::size_t end = line.find(' ', p);
    if (end == std::string::npos)
      end = line.size();
    if (n >= first)
      fields.push_back(line.substr(p, end - p));
    p = end;
  }
  return fields;
}

// The file's lines as the reader sees them: split at line feeds, a carriage
// return before the line feed dropped, a last line without a line end kept.
std::vector<std::string> file_lines(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void free_list(PROCESS* head) {
  while (head != nullptr) {
    PROCESS* next = head->next;
    killProc(head);
    head = next;
  }
}

std::string civil_text(const CivilMinute& m) {
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", m.year, m.month, m.day, m.hour, m.minute);
  return buf;
}

}  // namespace

Schedule::~Schedule() {
  free_list(periodic_);
  free_list(at_);
}

void Schedule::clear() {
  free_list(periodic_);
  free_list(at_);
  periodic_ = at_ = nullptr;
  entries.clear();
  refused_lines.clear();
  pm = os2 = vdm = 0;
}

const Entry* Schedule::on_line(int line) const {
  for (const Entry& e : entries) {
    if (e.line == line)
      return &e;
  }
  return nullptr;
}

bool read_schedule_file(const std::string& path, Schedule* schedule, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<std::string> lines = file_lines(in);
  schedule->clear();
  {
    // The daemon's reader, on the daemon's lists; the records then move here.
    ScheduleLock lock(schedule_mutex);
    free_memory();
    total_PM = total_OS2 = total_VDM = 0;
    tavo2datfile = path;
    process_file();
    schedule->periodic_ = procHead;
    schedule->at_ = atHead;
    schedule->pm = total_PM;
    schedule->os2 = total_OS2;
    schedule->vdm = total_VDM;
    procHead = atHead = nullptr;
  }

  // Give each record its line: the records stand in file order, periodic ones
  // before the section marker, so the entry lines that find no record in turn are
  // the refused ones.
  std::vector<const PROCESS*> records;
  for (const PROCESS* p = schedule->periodic_; p != nullptr; p = p->next) records.push_back(p);
  for (const PROCESS* p = schedule->at_; p != nullptr; p = p->next) records.push_back(p);
  std::size_t k = 0;
  bool in_at = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    const int ln = static_cast<int>(i + 1);
    if (!text.empty() && text[0] == '#')
      continue;
    if (text.size() > static_cast<std::size_t>(kMaxLine)) {
      schedule->refused_lines.push_back(ln);
      continue;
    }
    if (text.empty())
      continue;
    if (text[0] == '@') {
      in_at = true;
      continue;
    }
    if (k == records.size() || text != records[k]->origline) {
      schedule->refused_lines.push_back(ln);
      continue;
    }
    Entry e;
    e.proc = records[k++];
    e.line = ln;
    e.at = in_at;
    std::vector<std::string> command = fields_from(text, in_at ? 5 : 8);
    e.command_field = command.empty() ? "" : command[0];
    for (const std::string& f : command) e.command += (e.command.empty() ? "" : " ") + f;
    schedule->entries.push_back(e);
  }
  return true;
}

std::vector<Warning> find_warnings(const Schedule& schedule, Zone& zone, int64_t now) {
  std::vector<Warning> warnings;
  auto warn = [&](const Entry& e, const std::string& what, const std::string& shown) {
    char text[600];
    snprintf(text, sizeof text, "WARNING: %s (%s) on line %d of TAVO2.DAT%s\n", what.c_str(),
             shown.c_str(), e.line, e.at ? " (AT section)" : "");
    warnings.push_back({e.line, text});
  };
  const int64_t this_minute = now - ((now % 60) + 60) % 60;
  const CivilMinute today = zone.local(this_minute);

  for (const Entry& e : schedule.entries) {
    const PROCESS& proc = *e.proc;
    if (e.at) {
      const std::string written = std::string(proc.date) + " " + proc.time;
      CivilMinute moment;
      bool form_ok = false;
      if (!at_moment(proc, &moment, &form_ok)) {
        warn(e,
             form_ok ? "AT moment does not exist"
                     : "AT date and time not in the form MM.DD.YYY HH:MM",
             written);
      } else {
        int64_t instants[2];
        if (zone.instants(moment, instants) == 0) {
          int64_t late = zone.end_of_gap(moment);
          if (late < this_minute) {
            warn(e, "AT moment has passed", written);
          } else {
            warn(e,
                 "AT moment skipped by a change of the clock; starts late at " +
                     civil_text(zone.local(late)),
                 written);
          }
        } else if (instants[0] < this_minute) {
          warn(e, "AT moment has passed", written);
        }
      }
    } else {
      const TimeMask mask = time_mask(proc);
      const std::string fields = [&] {
        std::vector<std::string> f = fields_from(proc.origline, 0);
        std::string s;
        for (int i = 0; i < 5 && i < static_cast<int>(f.size()); ++i) s += (i ? " " : "") + f[i];
        return s;
      }();
      if (const char* why = never_matches(mask)) {
        warn(e, std::string("Never starts: ") + why, fields);
      } else {
        CivilMinute first;
        CivilMinute year_on = today;
        year_on.year += 1;
        if (!next_match(mask, today, year_on, &first) &&
            next_match(mask, today, CivilMinute{today.year + 400, 1, 1, 0, 0}, &first)) {
          warn(e, "First start more than a year away, at " + civil_text(first), fields);
        }
      }
    }

    const std::string& cmd = e.command_field;
    if (cmd.size() >= 2 && cmd[1] == ':' && isalpha(static_cast<unsigned char>(cmd[0])) &&
        platform::drive_root(cmd[0]).empty()) {
      warn(e,
           std::string("Drive ") + static_cast<char>(toupper(cmd[0])) +
               ": is not in the drive map; the command runs through the command interpreter",
           cmd);
    } else if (!platform::file_exists(cmd.c_str())) {
      warn(e, "Command names no file; it runs through the command interpreter", cmd);
    }
  }
  return warnings;
}

}  // namespace tavo2::check
