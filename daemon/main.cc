/*
 * Passes the command-line arguments to tavo2_main; main then returns zero.
 */
#include "daemon/startup.h"

int main(int argc, char** argv) {
  tavo2::tavo2_main(argc, argv);
}
