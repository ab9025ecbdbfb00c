// Starting a program as a session of its own, detached from the caller.
//
// The start parameters keep the names of the OS/2 start block. Of its fields only
// those that mean something on this host are here: whether the job belongs to the
// caller, foreground or background, the program and its arguments, the session
// type, the window control and the termination queue, which here is a function
// that is told how the program ended. A title, an icon, a position and a trace
// option have no meaning here and are left out.
//
// Session kinds. A headless host starts every kind directly. On a desktop the
// environment variable of a kind can name a wrapper that the program is started
// through: a terminal emulator for text sessions, a DOS emulator for DOS sessions,
// a window tool for graphical programs.
//
//   SessionType              PgmControl      wrapper variable       TAVO2_WINDOW
//   SSF_TYPE_WINDOWABLEVIO   visible         TAVO2_WRAP_OS2_WIND    normal
//   SSF_TYPE_FULLSCREEN      visible         TAVO2_WRAP_OS2_FULL    fullscreen
//   SSF_TYPE_WINDOWEDVDM     visible         TAVO2_WRAP_VDM_WIND    normal
//   SSF_TYPE_VDM             visible         TAVO2_WRAP_VDM_FULL    fullscreen
//   SSF_TYPE_PM              visible         TAVO2_WRAP_PM_WIND     normal
//   SSF_TYPE_PM              maximize        TAVO2_WRAP_PM_FULL     maximized
//   any of the above         minimize        as for visible         minimized
//
// (A minimized graphical program uses TAVO2_WRAP_PM_WIND: the start block does not
// tell a minimized full program from a minimized normal one.)
//
// A wrapper variable holds a program and its first arguments, separated by blanks
// ("xterm -e"); an empty value names no wrapper. The wrapper is looked up on PATH
// unless it names a directory, and is started with its own words, then the job's
// program (as found by the lookup below), then the job's arguments. Its
// environment is the caller's plus TAVO2_WINDOW (the value in the table) and
// TAVO2_FOREGROUND ("1" for the foreground, "0" for the background), so that a
// wrapper script can pass them on to the terminal or window tool.
//
// Error numbers are the host's errno values (see start_session).
#ifndef TAVO2_PLATFORM_SESSION_H_
#define TAVO2_PLATFORM_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint16_t SSF_RELATED_INDEPENDENT = 0;
inline constexpr uint16_t SSF_RELATED_CHILD = 1;

inline constexpr uint16_t SSF_FGBG_FORE = 0;
inline constexpr uint16_t SSF_FGBG_BACK = 1;

inline constexpr uint16_t SSF_TYPE_FULLSCREEN = 1;
inline constexpr uint16_t SSF_TYPE_WINDOWABLEVIO = 2;
inline constexpr uint16_t SSF_TYPE_PM = 3;
inline constexpr uint16_t SSF_TYPE_VDM = 4;
inline constexpr uint16_t SSF_TYPE_WINDOWEDVDM = 7;

inline constexpr uint16_t SSF_CONTROL_VISIBLE = 0;
inline constexpr uint16_t SSF_CONTROL_MAXIMIZE = 2;
inline constexpr uint16_t SSF_CONTROL_MINIMIZE = 4;

/// How a started program ended.
struct SessionEnd {
  /// Its process identifier, as start_session returned it.
  uint32_t pid = 0;
  /// True when a signal ended it; false when it exited.
  bool signaled = false;
  /// Its exit status, or the number of the signal that ended it.
  int code = 0;
  /// The signal's short name ("TERM", "KILL"), or empty.
  std::string signal_name;
  /// True when the signal left a core dump.
  bool core_dumped = false;
  /// Seconds from the start to the end.
  double seconds = 0;
};

/// What becomes of a started program's standard output and standard error.
///   kOutputInherit: the caller's own.
///   kOutputCapture: one pipe for both, whose bytes go to the program's OutputQ.
///   kOutputDiscard: /dev/null.
/// A program started through a wrapper (a terminal, an emulator) always has the
/// caller's: the wrapper shows the program's output its own way.
inline constexpr uint16_t kOutputInherit = 0;
inline constexpr uint16_t kOutputCapture = 1;
inline constexpr uint16_t kOutputDiscard = 2;

/// What start_session started, besides the identifiers.
struct SessionStarted {
  /// The kOutput value the program got: the one asked for, or kOutputInherit for a
  /// wrapped program or when no pipe could be made.
  uint16_t output = kOutputInherit;
  /// The error number of the pipe that could not be made, or 0.
  int output_error = 0;
};

/// What start_session starts, and how.
struct STARTDATA {
  /// SSF_RELATED_INDEPENDENT: the job gets a session (and process group) of its
  /// own, which signals to the caller's session never reach. SSF_RELATED_CHILD: it
  /// stays in the caller's session and process group.
  uint16_t Related = SSF_RELATED_INDEPENDENT;
  /// SSF_FGBG_FORE or SSF_FGBG_BACK; handed on to a wrapper.
  uint16_t FgBg = SSF_FGBG_FORE;
  /// The program, in OS/2 or POSIX form (see files.h, host_path).
  std::string PgmName;
  /// Its arguments, one element each, handed on unchanged.
  std::vector<std::string> PgmInputs;
  /// One of the SSF_TYPE_ values.
  uint16_t SessionType = SSF_TYPE_WINDOWABLEVIO;
  /// One of the SSF_CONTROL_ values.
  uint16_t PgmControl = SSF_CONTROL_VISIBLE;
  /// Told once how the program ended, on the watcher thread (see start_session);
  /// empty: nobody is told, and the program is reaped all the same.
  std::function<void(const SessionEnd&)> TermQ;
  /// One of the kOutput values.
  uint16_t Output = kOutputInherit;
  /// With kOutputCapture: told each piece of the program's output as it is read,
  /// with the program's process identifier, on the watcher thread, and always
  /// before TermQ. Pieces follow the pipe's reads, not the program's lines.
  std::function<void(uint32_t pid, std::string_view piece)> OutputQ;
  /// Set: the program reads this text on its standard input instead of /dev/null
  /// (from a private file in memory that has no name, so that the start never
  /// waits for the program to read and needs no temporary directory).
  std::optional<std::string> Input;
  /// Settings "NAME=value" put into the program's environment, each in place of
  /// the caller's value of that name.
  std::vector<std::string> Environment;
  /// Set: the program starts in this directory instead of the caller's current
  /// one; a directory it cannot enter fails the start with that error number.
  std::string Directory;
  /// True: started directly, never through a wrapper (the daemon's own helpers,
  /// such as a mailer).
  bool Plain = false;
};

/// Starts the program of `sdata` and returns once it runs (its image has been
/// loaded), never waiting for its end. The program starts in the caller's current
/// directory (or `sdata.Directory`), with the caller's environment (and `sdata.Environment`),
/// standard input from /dev/null (or `sdata.Input`), standard output and error as `sdata.Output`
/// says, an empty signal mask, every signal at its default action, and no other descriptor of the
/// caller open.
///
/// A program name without a directory is looked up in the current directory
/// first, then on PATH (the host's default search path when PATH is not set).
///
/// Returns 0 and stores the new session's identifier in `*sid` and the program's
/// process identifier in `*pid`; an independent job leads its own session, so both
/// are its process identifier. Otherwise returns an error number and stores
/// nothing. The numbers that mean something here:
///   ENOENT (2)   the program (or a wrapper, or a directory on its way) does not exist
///   EACCES (13)  the program is not executable, or a directory is not searchable
///   ENOEXEC (8)  the program is no executable the host can load
///   ENOTDIR (20) a part of the program's directory is not a directory
///   EINVAL (22)  SessionType or PgmControl is none of the values above
///   E2BIG (7), ENOMEM (12), EAGAIN (11)  the host cannot create the process
///
/// From the first start on, a thread of its own (the watcher) waits for the
/// started programs: each is reaped as soon as it ends, so that none stays a
/// zombie, and then its TermQ is called on that thread. The caller never waits:
/// the program may run for as long as it likes, also after the caller's end.
/// SIGCHLD is set to its default action at the first start, so that ended
/// children wait to be reaped. The watcher takes only the programs started here
/// (it waits through a pidfd of each); another child of the process is left to
/// whoever started it. Should no pidfd be had for a program (no descriptor
/// left), the watcher asks every second whether it has ended.
///
/// Captured output is read by the same thread, which watches the pipes of all
/// running programs beside their ends and never blocks on one. When a program
/// ends, what its pipe holds is read, the pipe is closed and only then is TermQ
/// told: a process the program left behind that still holds the pipe gets EPIPE
/// (SIGPIPE) on its next write, and costs the caller no descriptor. When no pipe
/// can be made (no descriptor left), the program starts with the caller's output
/// and `started->output_error` says why. `started` may be null. A start wakes no
/// thread; a program that writes nothing costs the watcher a wake-up at its end
/// (two when the end of its pipe and its own end come apart), and programs that
/// end in quick succession (started together) fewer: when the watcher tells an end
/// within 10 ms of the last one and has read no output in that round, it lets
/// 10 ms pass before it looks again and then tells every end that came meanwhile.
/// So an end is told up to 10 ms late; output is never held back. Should the
/// watcher's epoll set, its wake-up descriptor or its thread not
/// be had at the first start, that start fails with their error number, and the
/// next start tries again.
int start_session(const STARTDATA& sdata, uint32_t* sid, uint32_t* pid,
                  SessionStarted* started = nullptr);

/// Called as the process ends: the pipes of programs whose output is captured and
/// that still hold them open go to a process of their own, which copies what they
/// write, as it comes, to the standard output of the ending process (its journal,
/// its file) until the last of them closes its pipe. So a program that outlives
/// the caller can still write, and what it wrote is not lost. Nothing is done when
/// no such pipe is open.
void hand_over_output();

/// The number of started programs whose TermQ has not yet returned (running, or
/// ended and being reported), and of run_on_watcher() calls not yet made.
int sessions_running();

/// Makes `call` on the watcher thread, the thread of every TermQ and OutputQ, at
/// its next wake-up (one wake-up for the calls posted before it takes them), in
/// the order posted: for what must be told in order with the programs' own calls.
/// Starts the watcher when it does not run; returns 0, or the error number that
/// kept it from starting (and `call` is not made).
int run_on_watcher(std::function<void()> call);

/// Makes `call` on the watcher thread once `delay_ms` milliseconds have passed
/// (on the monotonic clock), at the watcher's first wake-up after that: the
/// watcher wakes for its earliest call, whatever else it waits for. Starts the
/// watcher when it does not run. Returns the call's number (greater than 0), for
/// cancel_watcher_call(), or 0 when the watcher could not start (and `call` is not
/// made). A pending call does not count in sessions_running().
uint64_t call_on_watcher_after(uint64_t delay_ms, std::function<void()> call);

/// Takes back the call numbered `id` unless it has been made or is being made.
/// Returns true when it was taken back (it will never be made). From the watcher
/// thread itself (a TermQ, another call), a call that has not been made is always
/// taken back.
bool cancel_watcher_call(uint64_t id);

/// What signal_session() sends.
enum class SessionSignal {
  kAsk,        ///< nothing: only whether any of the processes still runs (has not ended)
  kTerminate,  ///< asks them to end (SIGTERM)
  kKill,       ///< ends them at once (SIGKILL)
};

/// Sends `what` to the program `pid` that start_session() started as session
/// `sid`, together with every process of its process group when it leads one of
/// its own (an independent job: `sid` is `pid`), so that what it started goes
/// too; a child job (SSF_RELATED_CHILD) is in the caller's group, and only `pid`
/// gets it. After the program itself has been reaped, a group its processes still
/// hold keeps its number and gets it; ESRCH tells that none of it runs. Returns 0,
/// or the error number (ESRCH, EPERM).
int signal_session(uint32_t sid, uint32_t pid, SessionSignal what);

/// When `name` (OS/2 or POSIX form) names a file that is not a directory,
/// absolute or relative to the current directory, returns the host name under
/// which a command interpreter finds that very file: "./" stands in front of a
/// name without a directory. Otherwise returns an empty string.
std::string local_program(const char* name);

}  // namespace platform

#endif  // TAVO2_PLATFORM_SESSION_H_
