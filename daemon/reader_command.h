// An entry's session words and its command: what program it runs, from which
// drive and directory, with which arguments.
#ifndef TAVO2_DAEMON_READER_COMMAND_H_
#define TAVO2_DAEMON_READER_COMMAND_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/arena.h"
#include "daemon/reader.h"
#include "daemon/reader_fields.h"
#include "daemon/reader_problems.h"
#include "include/tavo2.h"

namespace tavo2::reading {

/// A new EntryTexts holding `texts` in the reading's memory, or null when the
/// host has no memory.
EntryTexts* new_texts(Arena& memory, const EntryTexts& texts);

/// Reads the three session words from field `first` of `fields` (as many as the
/// line has) into `proc`'s type, priority, visual and minimized: false at the
/// first that is none of its kind, with `*problem` set and `*field` the word as
/// shown in the message. Words written as those of the entry read before (most
/// are) take what those said from `seen`, which keeps the words last read.
/// `readable`: where the memory that may be read behind the line ends.
bool session_words(PROCESS* proc, const Fields& fields, std::size_t first, const char* readable,
                   Reader::SessionWords& seen, Problem* problem, std::string_view* field);

/// Reads the command, field `command` of `fields` (the last it keeps apart), and
/// its arguments (the rest) into `proc`. `line_end` is the end of the record's
/// line, `readable` as above. Their lengths are bounded by the line alone.
/// Returns false when the host has no memory for them.
bool command_part(PROCESS* proc, const Fields& fields, std::size_t command, const char* line_end,
                  const char* readable, Reader& reader);

/// True when `word` is a session word of kind `kind` (0 type, 1 priority, 2
/// visual), in any case.
bool is_session_word(std::string_view word, int kind);

/// Reads the command part of a line in cron's form (from its sixth field to the
/// line's end, `line_end`) into `proc`: the command as the shell gets it (up to
/// the first "%" not escaped by a backslash, each "\%" a "%") in `exec`, and the
/// rest, each "%" a line end and a line end added at its end, as its standard
/// input in `opts`. Returns false with `*problem` set (no command), or with
/// `*no_memory`.
bool cron_command(PROCESS* proc, std::string_view part, const char* line_end, Reader& reader,
                  Problem* problem, bool* no_memory);

}  // namespace tavo2::reading

#endif  // TAVO2_DAEMON_READER_COMMAND_H_
