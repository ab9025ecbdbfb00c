// The command line of tavo2-check and its run.
#ifndef TAVO2_CHECK_CLI_H_
#define TAVO2_CHECK_CLI_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/options.h"

namespace tavo2::check {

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
