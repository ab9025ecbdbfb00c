# Sourced by the benchmark scripts that talk to a real daemon; not run alone.

# Starts the daemon of the build directory $1 in the directory $2, which holds its
# TAVO2.DAT, its console going to $2/daemon.out, and waits up to 10 s for its
# channel in $TAVO2_PIPE_DIR. Sets daemon_pid, which the caller's clean-up stops.
start_tavo2() {
  (cd "$2" && exec "$1/tavo2" > daemon.out 2>&1) &
  daemon_pid=$!
  i=0
  until [ -S "$TAVO2_PIPE_DIR/TAVO2AT" ]; do
    i=$((i + 1))
    [ $i -lt 1000 ] || { echo "tavo2 did not open its channel" >&2; exit 1; }
    sleep 0.01
  done
}
