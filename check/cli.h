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

/// Reads "YYYY-MM-DD HH:MM" (a real date and time) into `*m`.
bool parse_civil(const std::string& text, CivilMinute* m);

/// The usage text of --help.
extern const char kUsage[];

/// The whole program: reads the schedule and prints the check, the preview or the
/// week. Returns the exit code.
int check_main(int argc, char** argv);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_CLI_H_
