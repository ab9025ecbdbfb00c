// An entry's session words and its command.
//
//   type      = "VDM" | "OS2" | "PM"                    (each in any case)
//   priority  = "FG" | "BG"
//   visual    = ("WIND" | "FULL") ["-"]                 "-": the window starts minimized
//   command   = [letter ":"] ["\\" {directory "\\"}] name
//   arguments = {argument}                              joined by single blanks
#include "daemon/reader_command.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "platform/files.h"

namespace tavo2::reading {
namespace {

// What the command field `field` says: its drive, directory and program, and
// whether it runs through the command interpreter. `line_end` is where its line
// ends: a program that runs to there is the line's own text, else a copy in the
// reading's memory. False when the host has no memory for them.
bool judge_command(std::string_view field, const char* line_end, Reader& reader,
                   Reader::Command* command) {
  Arena& texts = reader.lists.texts;
  const char* cursor = field.data();
  const char* const end = cursor + field.size();
  command->drive = -1;
  const char* path = "";
  if (field.size() >= 2 && isalpha(static_cast<unsigned char>(field[0])) && field[1] == ':') {
    command->drive = static_cast<int16_t>(toupper(static_cast<unsigned char>(field[0])) - 'A');
    cursor += 2;
  }
  if (cursor < end && *cursor == '\\') {
    const std::size_t last = field.rfind('\\');
    const char* after = field.data() + last + 1;
    std::size_t n = static_cast<std::size_t>(after - cursor);
    if (n > 1)
      --n;  // the root keeps its single backslash
    path = texts.copy(std::string_view(cursor, n));
    cursor = after;
  }
  const std::string_view exec(cursor, static_cast<std::size_t>(end - cursor));
  const char* exec_text = end == line_end ? cursor : texts.copy(exec);
  EntryTexts* own = path == nullptr || exec_text == nullptr
                        ? nullptr
                        : new_texts(texts, EntryTexts{path, exec_text, ""});
  if (own == nullptr)
    return false;
  command->texts = own;
  const std::size_t dot = exec.find('.');
  command->cmdfile =
      dot != std::string_view::npos && equal_nocase(exec.substr(dot + 1), "cmd") ? 1 : 0;
  // Whether the command names a file, seen from the reader's home; a name that
  // is no existing file runs through the command interpreter in the daemon's own
  // directory.
  const std::string name(field);
  const bool exists = reader.home.empty() ? platform::file_exists(name.c_str())
                                          : platform::file_exists_from(reader.home, name.c_str());
  if (!exists) {
    command->drive = -1;
    own->path = "";
    command->cmdfile = 1;
  }
  return true;
}

// Reads session word kWord (in any case):
//   0 type      = "VDM" | "OS2" | "PM"
//   1 priority  = "FG" | "BG"
//   2 visual    = ("WIND" | "FULL") ["-"]     "-": the window starts minimized
// False with `*problem` set when the word is none of them. A visual word is
// judged by its first four characters when a "-" follows them, and `*field` is
// cut to those. `readable` as for Fields.
template <int kWord>
inline bool session_word(PROCESS* proc, std::string_view* field, const char* readable,
                         Problem* problem) {
  if constexpr (kWord == 0) {
    switch (field_code(*field, readable)) {
      case word_code("vdm"):
        proc->type = kTypeVDM;
        return true;
      case word_code("os2"):
        proc->type = kTypeOS2;
        return true;
      case word_code("pm"):
        proc->type = kTypePM;
        return true;
      default:
        *problem = kBadType;
        return false;
    }
  } else if constexpr (kWord == 1) {
    switch (field_code(*field, readable)) {
      case word_code("fg"):
        proc->priority = 0;
        return true;
      case word_code("bg"):
        proc->priority = 1;
        return true;
      default:
        *problem = kBadPriority;
        return false;
    }
  } else {
    proc->minimized = 0;
    if (field->size() >= 5 && (*field)[4] == '-') {
      proc->minimized = 1;
      *field = field->substr(0, 4);
    }
    switch (field_code(*field, readable)) {
      case word_code("wind"):
        proc->visual = 0;
        return true;
      case word_code("full"):
        proc->visual = 1;
        return true;
      default:
        *problem = kBadVisual;
        return false;
    }
  }
}

// Session word kWord when the line has field `i` (else nothing to read): as
// session_word(), with `*field` the word as it shows it.
template <int kWord>
inline bool session_field(PROCESS* proc, const Fields& fields, std::size_t i, const char* readable,
                          Problem* problem, std::string_view* field) {
  if (i >= fields.count())
    return true;
  *field = fields[i];
  return session_word<kWord>(proc, field, readable, problem);
}

// The session words from field `first` of `fields` in turn, as many as the line
// has: false at the first that is none of its kind, with `*problem` set and
// `*field` the word as session_word() shows it.
template <std::size_t... kWord>
bool read_session_words(PROCESS* proc, const Fields& fields, std::size_t first,
                        const char* readable, Problem* problem, std::string_view* field,
                        std::index_sequence<kWord...>) {
  return (session_field<static_cast<int>(kWord)>(proc, fields, first + kWord, readable, problem,
                                                 field) &&
          ...);
}

// Makes `proc` a line in cron's form with the texts `texts` and the standard
// input `input`.
void set_cron(PROCESS* proc, const EntryTexts* texts, const char* input) {
  proc->texts = texts;
  proc->opts = input;
  proc->drive = -1;
  proc->cmdfile = 0;
  proc->cron = 1;
  // Cron's jobs have no session words: they start as a background program would.
  proc->type = kTypeOS2;
  proc->priority = 1;
  proc->visual = 0;
  proc->minimized = 0;
}

}  // namespace

bool command_part(PROCESS* proc, const Fields& fields, std::size_t command, const char* line_end,
                  const char* readable, Reader& reader) {
  const std::string_view field = fields[command];
  // The arguments joined by single blanks: the rest of the line as it stands when
  // single blanks already join them and nothing follows the last.
  const char* const first_arg = fields.rest();
  const char* const args_end = fields.rest_end();
  if (first_arg < args_end) {
    const auto written = static_cast<std::size_t>(args_end - first_arg);
    if (fields.rest_joined() && args_end == line_end) {
      proc->opts = first_arg;
    } else {
      std::string joined;
      joined.reserve(written);
      for (const char* p = first_arg; p < args_end;) {
        const std::string_view arg = next_field(&p, args_end);
        if (!joined.empty())
          joined += ' ';
        joined += arg;
      }
      proc->opts = reader.lists.texts.copy(joined);
      if (proc->opts == nullptr)
        return false;
    }
  }

  const Reader::Command* known = reader.commands.find(field, readable);
  if (known == nullptr) {
    Reader::Command command;
    if (!judge_command(field, line_end, reader, &command))
      return false;
    known = reader.commands.add(field, command);
    if (known == nullptr)
      return false;
  }
  proc->drive = known->drive;
  proc->texts = known->texts;
  proc->cmdfile = known->cmdfile;
  return true;
}

EntryTexts* new_texts(Arena& memory, const EntryTexts& texts) {
  void* at = memory.allocate(sizeof(EntryTexts), alignof(EntryTexts));
  return at == nullptr ? nullptr : new (at) EntryTexts(texts);
}

bool session_words(PROCESS* proc, const Fields& fields, std::size_t first, const char* readable,
                   Reader::SessionWords& seen, Problem* problem, std::string_view* field) {
  auto read = [&] {
    return read_session_words(proc, fields, first, readable, problem, field,
                              std::make_index_sequence<3>());
  };
  if (std::endian::native != std::endian::little || first + 3 > fields.count())
    return read();
  const char* from = fields[first].data();
  const std::string_view last = fields[first + 2];
  const auto size = static_cast<std::size_t>(last.data() + last.size() - from);
  if (size > 16 || readable - from < 16)
    return read();
  uint64_t text[2];
  memcpy(text, from, sizeof text);
  text[0] = low_bytes(text[0], size);
  text[1] = size > 8 ? low_bytes(text[1], size - 8) : 0;
  if (size == seen.size && text[0] == seen.text[0] && text[1] == seen.text[1]) {
    proc->type = seen.type;
    proc->priority = seen.priority;
    proc->visual = seen.visual;
    proc->minimized = seen.minimized;
    return true;
  }
  if (!read())
    return false;
  seen = {{text[0], text[1]},
          size,
          static_cast<uint8_t>(proc->type),
          static_cast<uint8_t>(proc->priority),
          static_cast<uint8_t>(proc->visual),
          static_cast<uint8_t>(proc->minimized)};
  return true;
}

bool is_session_word(std::string_view word, int kind) {
  PROCESS scratch;
  Problem problem;
  const char* const end = word.data() + word.size();
  switch (kind) {
    case 0:
      return session_word<0>(&scratch, &word, end, &problem);
    case 1:
      return session_word<1>(&scratch, &word, end, &problem);
    default:
      return session_word<2>(&scratch, &word, end, &problem);
  }
}

bool cron_command(PROCESS* proc, std::string_view part, const char* line_end, Reader& reader,
                  Problem* problem, bool* no_memory) {
  if (part.data() + part.size() == line_end && memchr(part.data(), '%', part.size()) == nullptr) {
    // No input, nothing to change (most lines): the command is the line's own text.
    // (The part begins at a field, which is no blank.)
    EntryTexts* own =
        new_texts(reader.lists.texts, EntryTexts{"", part.data(), "", reader.env_block});
    if (own == nullptr) {
      *no_memory = true;
      return false;
    }
    set_cron(proc, own, "");
    return true;
  }
  std::string command, input;
  bool split = false;  // the first "%" has been seen: the rest is input
  bool changed = false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    std::string& to = split ? input : command;
    const char c = part[i];
    if (c == '\\' && i + 1 < part.size() && part[i + 1] == '%') {
      to += '%';
      ++i;
      changed = true;
    } else if (c == '\\' && i + 1 < part.size() && !split) {
      // In the command a backslash escapes whatever follows it, as in cron: the
      // second one of \\% is kept as written and escapes no %.
      to += part.substr(i, 2);
      ++i;
    } else if (c == '%') {
      if (split)
        input += '\n';
      split = changed = true;
    } else {
      to += c;
    }
  }
  if (command.find_first_not_of(" \t") == std::string::npos) {
    *problem = kIncomplete;
    return false;
  }
  if (!input.empty() && input.back() != '\n')
    input += '\n';
  Arena& texts = reader.lists.texts;
  // The command is the line's own text where nothing in it changed.
  const char* exec =
      !changed && part.data() + part.size() == line_end ? part.data() : texts.copy(command);
  const char* in = input.empty() ? "" : texts.copy(input);
  EntryTexts* own =
      exec == nullptr || in == nullptr
          ? nullptr
          : new_texts(texts, EntryTexts{"", exec, "", reader.env_block, reader.settings_block});
  if (own == nullptr) {
    *no_memory = true;
    return false;
  }
  set_cron(proc, own, in);
  return true;
}

}  // namespace tavo2::reading

namespace tavo2 {

inline Reader::Commands::Key::Key(std::string_view field, const char* readable) : field(field) {
  if (field.size() >= 8) {
    memcpy(&head, field.data(), 8);
    memcpy(&tail, field.data() + field.size() - 8, 8);
  } else if (readable - field.data() >= 8 && std::endian::native == std::endian::little) {
    // The field and what follows it, cut to the field: the value the loop below
    // makes, in one load.
    memcpy(&head, field.data(), 8);
    head &= (uint64_t{1} << (8 * field.size())) - 1;
  } else {
    for (std::size_t i = 0; i < field.size(); ++i)
      head |= uint64_t{static_cast<unsigned char>(field[i])} << (8 * i);
  }
  // A hash of the field's ends (most command fields are short, and differ there)
  // and its length; never 0, which marks a free slot.
  hash = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ field.size();
  hash ^= hash >> 29;
  hash ^= hash >> 32;
  hash |= hash == 0 ? 1 : 0;
}

inline bool Reader::Commands::Key::operator==(const Key& other) const {
  return hash == other.hash && field.size() == other.field.size() && head == other.head &&
         tail == other.tail && (field.size() <= 16 || field == other.field);
}

inline std::size_t Reader::Commands::slot_of(const Key& key) const {
  // The probe runs over the hashes alone, which fit in the nearest cache; a slot
  // is looked at only when its hash is the key's.
  const std::size_t mask = hashes_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(key.hash) & mask;; i = (i + 1) & mask) {
    if (hashes_[i] == 0 || (hashes_[i] == key.hash && slots_[i].key == key))
      return i;
  }
}

const Reader::Command* Reader::Commands::find(std::string_view field, const char* readable) const {
  if (slots_.empty())
    return nullptr;
  const std::size_t i = slot_of(Key(field, readable));
  return hashes_[i] == 0 ? nullptr : &slots_[i].command;
}

const Reader::Command* Reader::Commands::add(std::string_view field, const Command& command) {
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<Slot> old;
    std::vector<uint64_t> hashes;
    try {
      const std::size_t size = slots_.empty() ? 64 : 2 * slots_.size();
      hashes.resize(size);
      old.swap(slots_);
      slots_.resize(size);
    } catch (const std::bad_alloc&) {
      if (slots_.empty())
        slots_.swap(old);
      return nullptr;
    }
    hashes_.swap(hashes);
    for (const Slot& slot : old) {
      if (!slot.key.field.empty()) {
        const std::size_t i = slot_of(slot.key);
        slots_[i] = slot;
        hashes_[i] = slot.key.hash;
      }
    }
  }
  const Key key(field, field.data() + field.size());
  const std::size_t i = slot_of(key);
  slots_[i] = {key, command};
  hashes_[i] = key.hash;
  ++used_;
  return &slots_[i].command;
}

}  // namespace tavo2
