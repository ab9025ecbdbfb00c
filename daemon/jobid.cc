/*
 * Derives the six-digit ids of AT entries from a hash of each line and converts them to and from
 * their text. assign_job_ids() walks the list once, in order, so an entry that collides takes its
 * id from the entries before it.
 */
#include "daemon/jobid.h"

#include <cstdio>
#include <unordered_set>

namespace tavo2 {

uint32_t line_job_id(std::string_view line) {
  // FNV-1a, 64 bits: simple, fixed, and spread well enough over short texts.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : line) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The remainder modulo 900000 is added to kFirstJobId, so every hash lands between 100000 and
  // 999999.
  return kFirstJobId + static_cast<uint32_t>(hash % (kLastJobId - kFirstJobId + 1));
}

uint32_t next_job_id(uint32_t id) {
  return id >= kLastJobId ? kFirstJobId : id + 1;
}

std::string job_id_text(uint32_t id) {
  char text[16];
  snprintf(text, sizeof text, "%06u", id);
  return text;
}

uint32_t parse_job_id(std::string_view text) {
  if (text.size() != 6)
    return 0;
  uint32_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    id = id * 10 + static_cast<uint32_t>(c - '0');
  }
  // Text such as "012345" is six digits but falls below kFirstJobId, so it gives 0 like any other
  // bad text.
  return id >= kFirstJobId ? id : 0;
}

void assign_job_ids(PROCESS* atHead) {
  std::unordered_set<uint32_t> taken;
  for (PROCESS* proc = atHead; proc != nullptr; proc = proc->next) {
    uint32_t id = line_job_id(proc->origline);
    while (!taken.insert(id).second) id = next_job_id(id);
    at_entry(*proc).jobid = id;
  }
}

}  // namespace tavo2
