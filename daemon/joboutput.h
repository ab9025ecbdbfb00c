// A job's output as the daemon shows it: whole lines, each prefixed with the job's
// name and process id, made safe for a terminal and a log file, and bounded per run.
#ifndef TAVO2_DAEMON_JOBOUTPUT_H_
#define TAVO2_DAEMON_JOBOUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo2 {

/// At most this many bytes of one run's output are shown; the rest is counted.
inline constexpr std::size_t kOutputKept = 64 * 1024;

/// A line longer than this many bytes is shown in pieces of at most this size.
inline constexpr std::size_t kOutputPiece = 1024;

/// What the daemon does with its jobs' standard output and error
/// (TAVO2_JOB_OUTPUT): show them on its console and in its log (`log`), leave them
/// the daemon's own (`inherit`), or throw them away (`discard`).
enum class JobOutputMode { kLog, kInherit, kDiscard };

/// The mode that the setting's value asks for ("log", "inherit", "discard"); null
/// or empty gives kLog. Any other value gives kLog and clears `*valid`.
JobOutputMode job_output_mode(const char* setting, bool* valid);

/// Appends `raw` to `*out` with every byte that is not printable text (a control
/// character but the tab, a byte that is not UTF-8, a C1 control) written as
/// \xNN: the one policy for text from elsewhere in the console and the log.
void append_safe(std::string_view raw, std::string* out);

/// The name a job's lines carry: the last part of its program's name (either
/// form: "C:\apps\report.exe" gives "report.exe").
std::string job_name(const char* exec);

/// The name the lines of a job in cron's form carry: the last part of the first
/// word of its shell command ("/usr/bin/rsync -a /src/ /dst/" gives "rsync",
/// "date +%F > /var/log/today" gives "date"), past the blanks and the ( { ! that
/// may open it and without quotes around it. A command without such a word is
/// named by its whole text.
std::string shell_job_name(const char* command);

/// "name[pid]", or "name[pid id]" for a one-shot job with an id.
std::string output_prefix(const std::string& name, uint32_t pid, const std::string& id);

/// "12.3 MB": a byte count in decimal units (bytes, kB, MB, GB), one decimal.
std::string byte_count(uint64_t bytes);

/// Turns one run's output, piece by piece as the pipe gives it, into lines for the
/// console and the log:
///   "<prefix>: <text>"  a line, or the first piece of a long one;
///   "<prefix>+ <text>"  a further piece of a line longer than `piece` bytes.
/// A line feed ends a line (a carriage return in front of it is dropped); the last
/// line needs none. Bytes that are not printable text (control characters but the
/// tab, bytes that are not UTF-8, UTF-8 control characters) are shown as \xNN. Once
/// the next line would take the shown bytes past `kept`, nothing more is shown and
/// the end adds "<prefix>: ... <count> more output not kept".
class OutputLines {
 public:
  explicit OutputLines(std::string prefix, std::size_t kept = kOutputKept,
                       std::size_t piece = kOutputPiece);

  /// Takes the next piece of output and appends the lines it completes to `*text`.
  void take(std::string_view chunk, std::string* text);

  /// The output has ended: appends its unfinished last line and the count of what
  /// was not shown, if any.
  void finish(std::string* text);

  /// Every byte taken.
  uint64_t bytes() const { return total_; }

 private:
  void show(std::string_view raw, bool continued, std::size_t raw_size, std::string* text);
  void emit_piece(std::string* text);

  std::string prefix_;
  std::size_t kept_;
  std::size_t piece_;
  std::string partial_;     // the unfinished line's bytes not shown yet
  bool continued_ = false;  // partial_ continues a line shown in part
  bool full_ = false;       // the bound is reached: nothing more is shown
  uint64_t total_ = 0;
  uint64_t shown_ = 0;
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBOUTPUT_H_
