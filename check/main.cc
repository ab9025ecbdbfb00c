// tavo2-check: checks a schedule file without running it and previews its starts.
#include "check/cli.h"

int main(int argc, char** argv) {
  return tavo2::check::check_main(argc, argv);
}
