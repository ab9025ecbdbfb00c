// The schedule file reader: the text of TAVO2.DAT into the periodic and AT lists.
#ifndef TAVO2_DAEMON_READER_H_
#define TAVO2_DAEMON_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/jobs.h"
#include "include/tavo2.h"

namespace tavo2 {

class Log;

/// Why parse_line() last returned no record (Reader::t2errno); kNone until then.
enum class ParseError : int32_t {
  kNone = 0,
  kRefused = -1,   ///< the line is refused; its message has been reported
  kNoMemory = -2,  ///< memory ran out; the reading cannot go on
};

/// The state of one reading of the schedule file.
struct Reader {
  explicit Reader(Log* out = nullptr, const char* file = "TAVO2.DAT") : out(out), file(file) {}
  Log* out;          ///< where refused lines are printed and logged; null: nowhere
  const char* file;  ///< the file's name in messages
  /// The host directory from which the file a command names is looked for (the
  /// daemon's start directory, where its main thread reads the schedule), so that
  /// a thread that reads a line meanwhile judges it alike; empty: the current
  /// directory.
  std::string home;
  int16_t inAT = 0;  ///< 0 while reading the periodic section, 1 after the "@" line
  ParseError t2errno = ParseError::kNone;  ///< why parse_line() returned no record
  /// Messages say where the line stands ("ERROR: ... on line N of TAVO2.DAT", a line
  /// end after it); false: only what is wrong, for a line that is in no file.
  bool located = true;
  JobLists lists;  ///< the records that parse_line() makes, and their counters
  /// What a command field says, judged once per distinct field of a reading: the
  /// record's `drive` and `cmdfile`, and its texts (`path` and `exec`, no
  /// comment), which every record with that field shares. The texts are the
  /// lists'.
  struct Command {
    const EntryTexts* texts = &kNoEntryTexts;
    int16_t drive = -1;
    int16_t cmdfile = 0;
  };
  /// Each command field read so far, by its text as written (a view of the line of
  /// its first record), and what it says: open addressing in a table of a power of
  /// two slots, at most half of them used, for the one look-up a line costs.
  class Commands {
   public:
    /// What `field` says, or null when it has not been read yet. The memory from
    /// the field up to `readable` may be read (the field's own at least).
    const Command* find(std::string_view field, const char* readable) const;
    /// Adds `field`, which is not in the table yet, and returns its entry; null
    /// when the host has no memory.
    const Command* add(std::string_view field, const Command& command);

   private:
    // A field and its first and last eight bytes (those of a field of up to 16
    // bytes are the whole field; a shorter one's bytes fill the low end of
    // `head`, the first lowest). The memory up to `readable` may be read.
    struct Key {
      Key(std::string_view field, const char* readable);
      bool operator==(const Key& other) const;
      std::string_view field;  // empty: a free slot (a field is never empty)
      uint64_t head = 0;
      uint64_t tail = 0;
      uint64_t hash = 0;  // of the above, never 0
    };
    struct Slot {
      Key key{{}, nullptr};
      Command command;
    };
    // The slot of `key`, or the free slot where it would go.
    std::size_t slot_of(const Key& key) const;
    std::vector<Slot> slots_;
    std::vector<uint64_t> hashes_;  // each slot's key's hash; 0: free
    std::size_t used_ = 0;
  };
  Commands commands;
  /// The session words of the entry read last, as written (up to 16 characters,
  /// the blanks between them included; size 0: none yet), and what they say. The
  /// next entry written with the same words, as most are, takes what they say.
  struct SessionWords {
    uint64_t text[2] = {0, 0};
    std::size_t size = 0;
    uint8_t type = 0;
    uint8_t priority = 0;
    uint8_t visual = 0;
    uint8_t minimized = 0;
  };
  SessionWords last_words;
  /// The variables the environment lines read so far set ("NAME=value", in the
  /// order first set), and the same as a null-ended array in the lists' texts,
  /// which the entries in cron's form after them share (null: none yet).
  std::vector<std::string> env;
  const char* const* env_block = nullptr;
  /// The settings that the setting lines read so far put in force
  /// (daemon/settings.h), and the same in the lists' texts, which the periodic
  /// entries after them share (null: the defaults).
  EntrySettings settings;
  const EntrySettings* settings_block = nullptr;
  /// The variables in force where the section marker stands (env_block then),
  /// which every AT entry's job gets; null: none.
  const char* const* marker_env = nullptr;
  /// Those of `env` that say whom a job's ends are told (kEntryNoticeNames:
  /// MAILTO, MAILFROM, TAVO2_ON_FAILURE), as such an array, which the entries of
  /// tavo2's form after them share (null: none set yet).
  const char* const* notice_block = nullptr;
  std::vector<std::string> problems;  ///< every message about a refused line, in order
  std::vector<std::string> warnings;  ///< every warning about an accepted line, in order
};

/// What a reading found.
struct ReadResult {
  JobLists lists;                     ///< the entries, in file order
  std::vector<std::string> problems;  ///< the messages about refused lines, in order
  /// The warnings about lines that are read, but surely not as their writer meant
  /// (cron's habits), in order: a marker line that begins like one of cron's "@"
  /// names ("@daily": here it starts the AT section), and a periodic entry whose
  /// day of the month and day of the week are both restricted (here both must
  /// match; cron starts on days that match either).
  std::vector<std::string> warnings;
  bool out_of_memory = false;   ///< the reading stopped: memory ran out
  bool section_marker = false;  ///< a marker line ("@...") stands in the text
};

/// When `line` is an environment line in cron's form (NAME=value, blanks or tabs
/// around the "=", the name or the value in single or double quotes), its
/// "NAME=value" with the quotes and the outer blanks taken away; else an empty
/// string.
std::string environment_setting(std::string_view line);

/// What shortcut_fields() gives for "@reboot": no time fields (an empty text,
/// compared by its address).
inline constexpr char kRebootFields[] = "";

/// The time fields that cron's shortcut at the start of `line` stands for
/// ("@daily" is "0 0 * * *"; the name in any case; kRebootFields for
/// "@reboot"), when a command follows it (after blanks or tabs), and where that
/// command begins; null for any other line. A line that begins with "@" and is
/// no such shortcut is the section marker.
const char* shortcut_fields(std::string_view line, std::size_t* command = nullptr);

/// True when `line` (without its line end) is the marker that starts the AT
/// section: it begins with "@" and is no shortcut with a command.
inline bool is_section_marker(std::string_view line) {
  return !line.empty() && line[0] == '@' && shortcut_fields(line) == nullptr;
}

/// Reads the schedule file's `text` into fresh lists, which keep it (see
/// JobLists::source), in file order, counting the
/// periodic entries by session type. Each record gets its line number, and each AT
/// entry its job id (assign_job_ids()). Refused lines are reported (on `out`, when
/// not null) with their line numbers and skipped; warnings are reported the same
/// way. `file` is the file's name in the messages ("... on line 3 of TAVO2.DAT");
/// `home` is Reader::home.
ReadResult process_file(platform::FileText text, Log* out, const char* file = "TAVO2.DAT",
                        const std::string& home = {});
/// The same for a text in a string.
ReadResult process_file(std::string text, Log* out, const char* file = "TAVO2.DAT",
                        const std::string& home = {});

/// Turns one entry line (no line end) into a new, unlinked record in
/// `reader.lists` (which owns it and a copy of the line), reading the section from
/// `reader.inAT` and counting a periodic entry there. Returns null with
/// `reader.t2errno` ParseError::kRefused after reporting a refused line, or
/// ParseError::kNoMemory when memory runs out.
PROCESS* parse_line(const char* line, int ln, Reader& reader);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_READER_H_
