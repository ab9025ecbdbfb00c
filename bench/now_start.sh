#!/bin/sh
# How long a job submitted for "now" waits for its start: tavo2's at against the
# real daemon, beside Debian's at (/usr/bin/at, with atd running), in turn, in one
# run. Each job writes the clock (date +%s%N) when it starts; the wait is that
# minus the clock just before the submission. Prints each pair and the median and
# largest of each. Starts atd when it does not run and queues jobs for it: run it
# as root under the peers' lock (flock /tmp/tavo2-peers.lock ...).
#
#   bench/now_start.sh [build directory] [submissions]
set -eu
. "$(dirname "$0")/daemon.sh"

build=$(cd "${1:-build/release}" && pwd)
count=${2:-10}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavo2-now.XXXXXX")
daemon_pid=
atd_pid=
cleanup() {
  set +e
  [ -z "$daemon_pid" ] || { kill "$daemon_pid" 2> /dev/null; wait "$daemon_pid" 2> /dev/null; }
  [ -z "$atd_pid" ] || { kill "$atd_pid" 2> /dev/null; wait "$atd_pid" 2> /dev/null; }
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
[ "$(id -u)" = 0 ] && [ -x /usr/bin/at ] || { echo "run as root, with /usr/bin/at" >&2; exit 1; }

export TAVO2_PIPE_DIR="$scratch/pipe"
printf '0 4 * * * OS2 BG WIND job\n@\n' > "$scratch/TAVO2.DAT"
start_tavo2 "$build" "$scratch"
if ! pgrep -x -r R,S,D atd > /dev/null; then
  /usr/sbin/atd -f &
  atd_pid=$!
  sleep 0.5
fi

# Waits up to 120 s for the file $1; prints its clock minus $2, in seconds.
waited() {
  i=0
  until [ -s "$1" ]; do
    i=$((i + 1))
    [ $i -lt 12000 ] || { echo "no start: $1" >&2; exit 1; }
    sleep 0.01
  done
  echo "$(cat "$1") $2" | awk '{ printf "%.3f", ($1 - $2) / 1e9 }'
}

n=0
while [ $n -lt "$count" ]; do
  n=$((n + 1))
  printf '#!/bin/sh\ndate +%%s%%N > %s/t-%s.tmp && mv %s/t-%s.tmp %s/t-%s\n' \
    "$scratch" $n "$scratch" $n "$scratch" $n > "$scratch/job-$n.sh"
  chmod +x "$scratch/job-$n.sh"
  t0=$(date +%s%N)
  "$build/at" now os2 bg wind "$scratch/job-$n.sh" > /dev/null 2>&1
  t=$(waited "$scratch/t-$n" "$t0")
  echo "$t" >> "$scratch/tavo2.waits"
  t0=$(date +%s%N)
  echo "date +%s%N > $scratch/d-$n.tmp && mv $scratch/d-$n.tmp $scratch/d-$n" |
    /usr/bin/at now 2> /dev/null
  d=$(waited "$scratch/d-$n" "$t0")
  echo "$d" >> "$scratch/debian.waits"
  echo "  $n: tavo2 $t s, Debian's at $d s"
done
stats() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "median %.3f s, largest %.3f s", v[int((NR + 1) / 2)], v[NR] }'; }
echo "now to started: tavo2 $(stats "$scratch/tavo2.waits"); Debian's at $(stats "$scratch/debian.waits")"
