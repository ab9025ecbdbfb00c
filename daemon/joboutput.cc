/*
 * Turns a job's raw output into log lines. Bytes that are neither printable ASCII, tab nor
 * printable UTF-8 become \xNN escapes, and each line is headed by the job's prefix. OutputLines is
 * fed chunks through take() in order and then finish() once. It cuts lines longer than the piece
 * size and stops showing lines once the shown bytes would pass the bound. Later bytes are only
 * counted and reported by finish(). Helpers pick the output mode from a setting and a short job
 * name from a path or a shell command.
 */
#include "daemon/joboutput.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/utf8.h"

namespace tavo2 {
namespace {

// The length of the UTF-8 sequence of a printable character at `s[i]`, or 0 when
// the bytes there are no UTF-8 or one of the C1 controls U+0080 to U+009F, which a
// terminal takes as commands.
std::size_t utf8_printable(std::string_view s, std::size_t i) {
  uint32_t cp;
  const std::size_t len = utf8_sequence(s, i, &cp);
  // Lengths 0 and 1 are refused here. cp >= 0xA0 keeps out the C1 controls, such as U+0085 from
  // the bytes C2 85.
  return len > 1 && cp >= 0xA0 ? len : 0;
}

}  // namespace

void append_safe(std::string_view raw, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = c >= 0x80 ? utf8_printable(raw, i) : 0;
    if (len > 0) {
      out->append(raw.substr(i, len));
      i += len;
      continue;
    }
    // A refused byte becomes four characters, e.g. a carriage return 0x0d is written as \x0d.
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out->append(escaped, 4);
    ++i;
  }
}

JobOutputMode job_output_mode(const char* setting, bool* valid) {
  *valid = true;
  if (setting == nullptr || setting[0] == '\0' || strcmp(setting, "log") == 0)
    return JobOutputMode::kLog;
  if (strcmp(setting, "inherit") == 0)
    return JobOutputMode::kInherit;
  if (strcmp(setting, "discard") == 0)
    return JobOutputMode::kDiscard;
  *valid = false;
  // An unknown setting still gives kLog, with *valid false so the caller can report it.
  return JobOutputMode::kLog;
}

std::string job_name(const char* exec) {
  const char* name = exec;
  for (const char* p = exec; *p != '\0'; ++p) {
    // The last '/' or '\\' wins, and a ':' as second character skips a drive letter:
    // "/usr/bin/env" gives "env", "C:prog" gives "prog". A name ending in a separator keeps the
    // whole exec.
    if (*p == '/' || *p == '\\' || (*p == ':' && p == exec + 1))
      name = p + 1;
  }
  return *name != '\0' ? name : exec;
}

std::string shell_job_name(const char* command) {
  std::string_view rest(command);
  while (!rest.empty() && strchr(" \t({!", rest.front()) != nullptr) rest.remove_prefix(1);
  std::string word;
  // After blanks and opening characters, a quoted word runs to its closing quote (or the end), a
  // bare word to the first blank or shell operator: "(cd /tmp; make)" gives "cd".
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const std::size_t end = rest.find(rest.front(), 1);
    word = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    word = rest.substr(0, rest.find_first_of(" \t;&|<>()"));
  }
  return word.empty() ? std::string(command) : job_name(word.c_str());
}

std::string output_prefix(const std::string& name, uint32_t pid, const std::string& id) {
  // For example "backup[4242 123456]", or "backup[4242]" with no id.
  return name + "[" + std::to_string(pid) + (id.empty() ? "" : " " + id) + "]";
}

std::string byte_count(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
  }
  const char* units[] = {"kB", "MB", "GB", "TB"};
  // For example, 2500000 bytes is 2500 kB, then 2.5 MB; TB is the last unit.
  double value = static_cast<double>(bytes) / 1000;
  int unit = 0;
  // Rounded to one decimal, 999.95 kB reads as 1.0 MB.
  while (value >= 999.95 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

OutputLines::OutputLines(std::string prefix, std::size_t kept, std::size_t piece)
    : prefix_(std::move(prefix)), kept_(kept), piece_(piece) {}

// Shows `raw` (`raw_size` bytes of output, line end included) as one line, unless
// it would take the shown bytes past the bound: then nothing more is shown.
void OutputLines::show(std::string_view raw, bool continued, std::size_t raw_size,
                       std::string* text) {
  // The bound counts raw bytes, line ends included. Once it is reached, full_ stays set and every
  // later byte only adds to total_.
  if (shown_ + raw_size > kept_) {
    full_ = true;
    partial_.clear();
    return;
  }
  shown_ += raw_size;
  text->append(prefix_);
  text->append(continued ? "+ " : ": ");
  append_safe(raw, text);
  text->push_back('\n');
}

// Shows the first piece of the unfinished line, cut where no UTF-8 character is
// split.
void OutputLines::emit_piece(std::string* text) {
  std::size_t cut = piece_;
  // partial_ holds more than piece_ bytes here, so partial_[cut] exists. Up to three continuation
  // bytes are stepped back over so that the cut falls before a lead byte. If none is found, the
  // cut stays at piece_.
  for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(partial_[cut]) & 0xC0) != 0x80)
      break;
    --cut;
  }
  if ((static_cast<unsigned char>(partial_[cut]) & 0xC0) == 0x80 || cut == 0)
    cut = piece_;
  show(std::string_view(partial_).substr(0, cut), continued_, cut, text);
  if (full_)
    return;
  partial_.erase(0, cut);
  // The following pieces of the same line are shown with "+ " instead of ": ".
  continued_ = true;
}

void OutputLines::take(std::string_view chunk, std::string* text) {
  total_ += chunk.size();
  std::size_t pos = 0;
  while (!full_ && pos < chunk.size()) {
    const std::size_t nl = chunk.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    partial_.append(chunk.substr(pos, end - pos));
    while (!full_ && partial_.size() > piece_) emit_piece(text);
    if (full_ || nl == std::string_view::npos)
      return;
    // raw_size counts the '\n' and any '\r', so the bound measures what the job wrote, while a
    // trailing '\r' is left out of what is shown.
    std::size_t raw_size = partial_.size() + 1;
    if (!partial_.empty() && partial_.back() == '\r')
      partial_.pop_back();
    show(partial_, continued_, raw_size, text);
    partial_.clear();
    continued_ = false;
    pos = nl + 1;
  }
}

void OutputLines::finish(std::string* text) {
  if (!full_ && !partial_.empty()) {
    const std::size_t raw_size = partial_.size();
    if (partial_.back() == '\r')
      partial_.pop_back();
    show(partial_, continued_, raw_size, text);
  }
  partial_.clear();
  continued_ = false;
  // For example, 5000 bytes taken and 4096 shown adds ": ... 904 bytes more output not kept".
  if (total_ > shown_) {
    text->append(prefix_);
    text->append(": ... ");
    text->append(byte_count(total_ - shown_));
    text->append(" more output not kept\n");
  }
}

}  // namespace tavo2
