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
  std::string file = "TAVO2.DAT";
  std::size_t next = 0;  ///< --next N; 0 when not given
  bool has_from = false, has_until = false;
  CivilMinute from, until;    ///< --from, --until (local time)
  int line = 0;               ///< --line L; 0 when not given
  int why_line = 0;           ///< --why LINE
  CivilMinute at;             ///< --at (local time), with --why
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

/// Reads "YYYY-MM-DD HH:MM" (a real date and time) into `*m`.
bool parse_civil(const std::string& text, CivilMinute* m);

/// The usage text of --help.
extern const char kUsage[];

/// The whole program: reads the schedule and prints the check, the preview or the
/// week. Returns the exit code.
int check_main(int argc, char** argv);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_CLI_H_
