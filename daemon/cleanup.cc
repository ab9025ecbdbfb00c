/*
 * Works out which lines leave the schedule file after AT entries start. started_lines counts, per
 * original line, the AT entries marked for removal. kept_lines copies the text in a single pass
 * and switches into the AT section at its first marker line. Each matching line uses up one count,
 * and whatever counts remain come back as `missing`.
 */
#include "daemon/cleanup.h"

#include "daemon/reader.h"

namespace tavo2 {

StartedLines started_lines(const JobLists& jobs) {
  StartedLines started;
  for (const PROCESS* proc = jobs.atHead; proc != nullptr; proc = proc->next) {
    if (at_entry(*proc).remove != 0)
      ++started[proc->origline];
  }
  return started;
}

std::string kept_lines(std::string_view text, StartedLines started, std::size_t* dropped,
                       StartedLines* missing) {
  std::size_t left_out = 0;
  std::string kept;
  kept.reserve(text.size() + 1);
  bool inAT = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    std::string_view line = raw;
    // A CR is dropped only for the comparison; the raw line with its CR is what gets kept.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    bool keep = true;
    if (is_section_marker(line)) {
      inAT = true;
    } else if (inAT && (line.empty() || line[0] != '#')) {
      keep = !line.empty();
      if (keep) {
        auto it = started.find(line);
        // A line whose count is used up stays. Example: with a count of 1, the first twin leaves
        // and a later identical line is kept.
        if (it != started.end() && it->second > 0) {
          --it->second;
          ++left_out;
          keep = false;
        }
      }
    }
    if (keep) {
      kept.append(raw);
      kept += '\n';
    }
  }
  if (dropped != nullptr)
    *dropped = left_out;
  if (missing != nullptr)
    *missing = std::move(started);
  return kept;
}

}  // namespace tavo2
