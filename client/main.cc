/*
 * Entry point that passes the whole command line to at_main and exits with its status.
 */
#include "client/at.h"

int main(int argc, char** argv) {
  return tavo2::at_main(argc, argv);
}
