// What tavo2-check's command line asks for, and its exit codes: what the command
// line (cli) fills in and every part of the run (the exports among them) reads.
#ifndef TAVO2_CHECK_OPTIONS_H_
#define TAVO2_CHECK_OPTIONS_H_

#include <cstddef>
#include <string>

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
  std::string file;      ///< FILE; empty when not given (default_schedule in cli.h)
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

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_OPTIONS_H_
