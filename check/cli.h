// The command line of tavo2-check and its run.
#ifndef TAVO2_CHECK_CLI_H_
#define TAVO2_CHECK_CLI_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/nextmatch.h"

namespace tavo2::check {

/// What the command line asks for.
struct Options {
  enum class Mode {
    kCheck,
    kPreview,
    kWeek,
    kStatus,
    kWhy,
    kEdit,
    kExport,
    kReport,
    kHelp,
    kVersion
  };
  Mode mode = Mode::kCheck;
  std::string file;      ///< FILE; empty when not given (default_schedule)
  std::size_t next = 0;  ///< --next N; 0 when not given
  bool has_from = false, has_until = false;
  CivilMinute from, until;    ///< --from, --until (local time)
  int line = 0;               ///< --line L; 0 when not given
  int why_line = 0;           ///< --why LINE
  CivilMinute at;             ///< --at (local time), with --why
  int at_days_back = -1;      ///< --at HH:MM (0), today HH:MM (0), yesterday HH:MM (1): `at`'s
                              ///< date is then today's less that many days; -1: a whole date
  std::string id;             ///< --id ID, with --status
  std::string runs;           ///< --runs FILE; empty: TAVO2.RUNS beside the schedule
  bool verbose = false;       ///< --verbose: also the warnings about commands found on PATH
  std::string export_target;  ///< --export TARGET DIR: "systemd" or "kubernetes"
  std::string export_dir;     ///< its DIR
  std::string image;          ///< --image IMAGE (kubernetes)
  bool guard = false;         ///< --guard (kubernetes)
  std::string report;         ///< --report OUT: the page's file
  int days = 0;               ///< --days N, with --report; 0 when not given
};

/// Exit codes.
inline constexpr int kExitOk = 0;       ///< nothing refused
inline constexpr int kExitRefused = 1;  ///< a line refused, nothing to do, or no file
inline constexpr int kExitUsage = 2;    ///< a bad command line

/// Starts shown by --line, --from or a span without --next or --until.
inline constexpr std::size_t kDefaultCount = 10;

/// Reads the arguments (without the program name). Returns false with a message
/// in `*error` for a bad command line.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error);

/// Reads the moment of --at: "YYYY-MM-DD HH:MM" (a real date and time) into `*m`
/// with `*days_back` -1, or "HH:MM", "today HH:MM" or "yesterday HH:MM" into the
/// hour and minute of `*m` with `*days_back` 0, 0 or 1.
bool parse_at_moment(const std::string& text, CivilMinute* m, int* days_back);

/// Reads "YYYY-MM-DD HH:MM" (a real date and time) into `*m`.
bool parse_civil(const std::string& text, CivilMinute* m);

/// The schedule read when the command line names none: ./TAVO2.DAT when it exists
/// (`cwd_has_schedule`), else the one of the user's service: the system service's
/// /var/lib/tavo2/TAVO2.DAT for root (`uid` 0), otherwise TAVO2.DAT in
/// `xdg_config_home`/tavo2 (when it is an absolute name) or in `home`/.config/tavo2.
/// Returns "TAVO2.DAT" (the current directory's) when no home is known; sets
/// `*which` to what the file is, empty for the current directory's.
std::string default_schedule(bool cwd_has_schedule, unsigned uid, const char* xdg_config_home,
                             const char* home, std::string* which);

/// The usage text of --help.
extern const char kUsage[];

/// The whole program: reads the schedule and prints the check, the preview or the
/// week. Returns the exit code.
int check_main(int argc, char** argv);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_CLI_H_
