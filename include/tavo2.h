// Names shared by the daemon (tavo2) and the client (at): the job record, the
// message channel and the AT date and time forms.
#ifndef TAVO2_INCLUDE_TAVO2_H_
#define TAVO2_INCLUDE_TAVO2_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavo2 {

/// The message channel on which the daemon takes one-shot jobs. Messages name it
/// by this text; platform/pipe.h says where it lives on the host.
inline constexpr char kPipeName[] = "\\pipe\\TAVO2AT";

/// A message on the channel: a text of at most 80 characters and its NUL. The
/// listing ("-l") and every answer to a request of this size keep it, so that a
/// client of the older kind understands them.
inline constexpr int kMessageSize = 81;

/// A line of the schedule file holds at most this many characters in front of its
/// line end: room for a real command line. Its fields are bounded by the line
/// alone, but for an AT entry's date and time.
inline constexpr int kMaxLine = 4095;

/// The longest request the daemon reads in one message: an AT line up to the
/// schedule's line limit with its NUL. A longer message is a failed read.
inline constexpr int kRequestSize = kMaxLine + 1;

/// The longest message that daemons before kRequestSize grew read (lines of at
/// most 297 characters): the client keeps its lists of ids and the pieces of a
/// script within it, so that every daemon that knows the request takes them. An
/// AT line longer than this ends the dialogue with such a daemon unanswered.
inline constexpr int kClassicRequestSize = 1024;

/// Requests of the newer kind begin with a NUL byte, which a daemon of the older
/// kind takes as an empty text and answers with nothing; the letter after it names
/// the request. All but kVerbLongList carry their argument in a second message
/// (at most kRequestSize bytes), so that no first message is longer than
/// kMessageSize:
///   kVerbSubmit    an AT line of any length up to kMaxLine; answered as below
///   kVerbLongList  the long listing: replies of whole lines, each ending in a line
///                  feed, at most kReplySize bytes a message
///   kVerbRemove    job ids separated by blanks; one answer per id:
///                  "<id> removed", "<id> unknown" or "<id> started"
///   kVerbShow      job ids separated by blanks; one answer per id:
///                  "<id> line <the AT line>" or "<id> unknown"
///   kVerbScript    a job read from standard input or a file: the AT line's
///                  date, time and session words with their blanks, then the
///                  script in texts of at most kClassicRequestSize - 1 characters, each
///                  a message with its NUL, then an empty text; answered as a
///                  submission. The daemon keeps the script (see kJobScriptsDir)
///                  and appends the line that runs it.
///   kVerbSubmitMail, kVerbScriptMail  as kVerbSubmit and kVerbScript, for a job
///                  whose end is mailed whatever it does (at -m); the line is
///                  the same, the daemon keeps the wish beside it. A daemon of
///                  the older kind knows neither and stores nothing.
inline constexpr char kVerbSubmit = 'a';
inline constexpr char kVerbScript = 's';
inline constexpr char kVerbSubmitMail = 'A';
inline constexpr char kVerbScriptMail = 'S';
inline constexpr char kVerbLongList = 'L';
inline constexpr char kVerbRemove = 'r';
inline constexpr char kVerbShow = 'c';

/// A job's script (what standard input or the file gave, with the submitter's
/// directory, mask and environment before it) holds at most this many bytes.
inline constexpr std::size_t kMaxJobScript = 65536;

/// The daemon keeps the scripts of such jobs in this directory beside its
/// schedule, its user's alone, one file a job; the AT line runs one as
/// "kJobShell <directory>/TAVO2.JOBS/<name>".
inline constexpr char kJobScriptsDir[] = "TAVO2.JOBS";

/// The file beside the channel in which the daemon names its schedule file (one
/// absolute path and a line feed), owner-only: tavo2-at acts on that schedule
/// itself while no daemon answers.
inline constexpr char kScheduleNote[] = "TAVO2AT.schedule";

/// The file beside the channel in which the daemon names its time zone (a name of
/// the zone database and a line feed), readable by all: a one-shot line holds a
/// local date and minute, which the daemon reads in that zone, so tavo2-at reads
/// time expressions in it too.
inline constexpr char kZoneNote[] = "TAVO2AT.zone";
inline constexpr char kJobShell[] = "/bin/sh";

/// The script that the AT line `line` runs: the argument of its command when the
/// command is kJobShell with one argument in a kJobScriptsDir directory; empty
/// otherwise.
inline std::string script_of_line(std::string_view line) {
  std::string_view words[8];
  std::size_t n = 0;
  std::size_t p = 0;
  while (n < 8) {
    p = line.find_first_not_of(' ', p);
    if (p == std::string_view::npos)
      break;
    std::size_t end = line.find(' ', p);
    if (end == std::string_view::npos)
      end = line.size();
    words[n++] = line.substr(p, end - p);
    p = end;
  }
  if (n != 7 || words[5] != kJobShell)
    return std::string();
  const std::string_view path = words[6];
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  if (slash + 1 >= path.size() || !dir.ends_with(std::string("/") + kJobScriptsDir))
    return std::string();
  return std::string(path);
}

/// Replies to requests of the newer kind are at most this long.
inline constexpr int kReplySize = 32768;

/// The daemon's answer to a submitted line once the line is in the schedule file:
/// this text, its NUL, then the job's id and its NUL, then (where it fits the
/// message) the schedule file's name and its NUL. Any other answer text says
/// why the line is not there.
inline constexpr char kAnswerStored[] = "stored";

/// Session types, as stored in PROCESS::type.
inline constexpr int16_t kTypeVDM = 0;
inline constexpr int16_t kTypeOS2 = 1;
inline constexpr int16_t kTypePM = 2;

/// Copies `src` into the buffer `dst` of `size` bytes, cut to `size` - 1
/// characters and always terminated. Returns false when it had to cut.
inline bool copy_bounded(char* dst, std::size_t size, const char* src) {
  std::size_t len = strnlen(src, size);
  bool fits = len < size;
  if (!fits)
    len = size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
  return fits;
}

/// Process identifier of a started job.
using PID = uint32_t;

/// The time fields that are written "*", as bits of PROCESS::any.
inline constexpr uint8_t kAnyMinute = 1;
inline constexpr uint8_t kAnyHour = 2;
inline constexpr uint8_t kAnyDay = 4;
inline constexpr uint8_t kAnyMonth = 8;
inline constexpr uint8_t kAnyDow = 16;

struct EntrySettings;  // daemon/settings.h

/// The texts of an entry that are not its own line: the directory and program of
/// its command, judged once per distinct command field of a reading and shared by
/// every entry that has that field, and the captured comment, which few entries
/// have (an entry with a comment has a copy of its command's texts with it). An
/// empty text is "", never null.
struct EntryTexts {
  const char* path = "";     ///< directory to make current (starts with a backslash), or empty
  const char* exec = "";     ///< the program's name without drive and absolute directory
  const char* comment = "";  ///< captured comment from above the entry, or empty
  /// A line in cron's form: the variables that the environment lines above it set
  /// ("NAME=value", each name once, the last value), ending in a null; a line of
  /// tavo2's form: only those of them that say whom its ends are told (MAILTO,
  /// MAILFROM, TAVO2_ON_FAILURE); null: none.
  const char* const* env = nullptr;
  /// The settings lines in force for a periodic entry (time zone, overlap,
  /// timeout, random delay, catch-up), shared by the entries they cover; null:
  /// the defaults. settings_of() in daemon/settings.h reads them.
  const EntrySettings* settings = nullptr;
};

/// The texts of an entry that has none of them.
inline constexpr EntryTexts kNoEntryTexts{};

/// One entry of the schedule file. Periodic entries use the five time lists;
/// AT entries are AtPROCESS records, which add `date`, `time`, `remove` and
/// `jobid` (below). A time list is a set of values, one bit a value: bit v of
/// `minutes` allows minute v. A field written "*" allows every value of its range
/// and is marked in `any`.
///
/// A record takes one cache line (64 bytes), for schedules of a million entries:
/// the time lists but `minutes` and `days`, the stars and the session words and
/// flags share one 64-bit word, each as many bits as its values need, and the
/// command's `path` and `exec` and the `comment` stand in EntryTexts (path(),
/// exec(), comment()).
///
/// The bit fields share that one word, so writing any of them writes all: they
/// are written only while the record is being read (by the one thread that reads
/// the schedule, before the lists are handed over), and only read after that.
/// A field that changes later, from another thread or while the lists are in
/// use (`sid`, `pid`, an AT entry's `remove`), stands in a word of its own.
///
/// The texts point into the memory of the reading that made the record (see
/// JobLists in daemon/jobs.h) and live as long as it; an empty text is "", never
/// null. Each is bounded by the line alone (kMaxLine characters).
struct tagPROCESS {
  tagPROCESS* next = nullptr;  ///< next record of the same list, or null
  uint64_t minutes = 0;        ///< allowed minutes: bit v for 0 to 59
  uint64_t hours : 24 = 0;     ///< allowed hours: bit v for 0 to 23
  uint64_t months : 13 = 0;    ///< allowed months: bit v for 1 to 12
  uint64_t dow : 7 = 0;        ///< allowed days of the week: bit v for 0 (Sunday) to 6
  uint64_t any : 5 = 0;        ///< the time fields written "*" (kAnyMinute ...)
  uint64_t type : 2 = 0;       ///< kTypeVDM, kTypeOS2 or kTypePM
  uint64_t priority : 1 = 0;   ///< 0 foreground, 1 background
  uint64_t visual : 1 = 0;     ///< 0 windowed, 1 full screen (maximized)
  uint64_t minimized : 1 = 0;  ///< 1: start minimized and in the background
  uint64_t cmdfile : 1 = 0;    ///< 1: start through the command interpreter
  int64_t drive : 6 = 0;       ///< drive to make current, 0 = A; -1 keeps the daemon's
  uint64_t as_child : 1 = 0;   ///< non-zero: start as a child session (always 0)
  uint64_t inAT : 1 = 0;       ///< 1: an entry of the AT section, an AtPROCESS
  /// 1: a periodic line in cron's form: `exec` is the command as the shell gets
  /// it, `opts` its standard input, and a day is due when either day field allows
  /// it, if both are restricted.
  uint64_t cron : 1 = 0;
  uint32_t days = 0;      ///< allowed days of the month: bit v for 1 to 31
  int32_t line : 31 = 0;  ///< its line number in the schedule file, from 1
  /// 1: an "@reboot" line in cron's form: no time list allows anything, and the
  /// entry starts once, at the daemon's first start after the machine booted.
  uint32_t reboot : 1 = 0;
  uint32_t sid = 0;                          ///< session identifier of the last successful start
  PID pid = 0;                               ///< process identifier of the last successful start
  const EntryTexts* texts = &kNoEntryTexts;  ///< `path`, `exec` and `comment`; never null
  const char* opts = "";                     ///< the arguments joined by single blanks
  const char* origline = "";                 ///< the line as read, without its line end

  const char* path() const { return texts->path; }
  const char* exec() const { return texts->exec; }
  const char* comment() const { return texts->comment; }
};
static_assert(sizeof(tagPROCESS) <= 64, "a record takes one cache line at most");
using PROCESS = tagPROCESS;

/// An entry of the AT section: its record, then what only such an entry has, so
/// that the periodic entries, which are most, do without it.
struct AtPROCESS : PROCESS {
  AtPROCESS() { inAT = 1; }
  char date[10] = "";  ///< due date, "MM.DD.YY[Y]", as written
  char time[7] = "";   ///< due time, "HH:MM", as written
  int8_t remove = 0;   ///< 1 once started, 2 once removed: its line leaves the file
  uint32_t jobid = 0;  ///< the job's id (job_id_text() in daemon/jobid.h)
};

/// The AT entry `proc` (whose `inAT` is 1) with its own fields.
inline AtPROCESS& at_entry(PROCESS& proc) {
  assert(proc.inAT == 1);
  return static_cast<AtPROCESS&>(proc);
}
inline const AtPROCESS& at_entry(const PROCESS& proc) {
  assert(proc.inAT == 1);
  return static_cast<const AtPROCESS&>(proc);
}

/// The job id of `proc`: an AT entry's, or 0 for a periodic one.
inline uint32_t job_id_of(const PROCESS& proc) {
  return proc.inAT == 1 ? at_entry(proc).jobid : 0;
}

}  // namespace tavo2

#endif  // TAVO2_INCLUDE_TAVO2_H_
