// The job of the launch benchmark: it takes the monotonic clock first thing and
// writes the reading into the named pipe given as its argument.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc < 2)
    return 2;
  int fd = open(argv[1], O_WRONLY);
  if (fd < 0)
    return 1;
  ssize_t n = write(fd, &now, sizeof now);
  close(fd);
  return n == static_cast<ssize_t>(sizeof now) ? 0 : 1;
}
