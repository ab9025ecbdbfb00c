#!/bin/sh
# 50 at submissions in a row against the real daemon, all of which must land, next
# to as many submissions with the system's own at (/usr/bin/at, with atd running),
# in the same run, in turn. Prints the wall time of each round of each, the medians
# and min / median / max. Starts atd when it does not run and queues jobs for it:
# run it under the peers' lock (flock /tmp/tavo2-peers.lock ...).
#
#   bench/at_submissions.sh [build directory] [submissions] [rounds] [words | stdin]
#
# "stdin" hands tavo2's at its job on standard input, as the system's at gets it
# (a script kept by the daemon); "words" (the default) on the command line. Each
# standard input is a file written before the round, so that both programs are
# timed alone (a pipe from echo would add a process to tavo2's side).
# The build directory holds the programs tavo2 and at (default build/bench). Needs
# root only for the system's at part (and to start atd when it does not run); that
# part is skipped when /usr/bin/at is missing.
set -eu
. "$(dirname "$0")/daemon.sh"

build=$(cd "${1:-build/bench}" && pwd)
count=${2:-50}
rounds=${3:-3}
form=${4:-words}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavo2-bench.XXXXXX")
daemon_pid=
atd_pid=
cleanup() {
  set +e
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2> /dev/null
    wait "$daemon_pid" 2> /dev/null
  fi
  if [ -n "$atd_pid" ]; then
    kill "$atd_pid" 2> /dev/null
    wait "$atd_pid" 2> /dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

now_ns() { date +%s%N; }
seconds() { echo "$1" | awk '{ printf "%.3f", $1 / 1e9 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# min / median / max of a file of nanoseconds, in seconds.
spread() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f s", v[1] / 1e9, v[int((NR + 1) / 2)] / 1e9, v[NR] / 1e9 }'; }

# tavo2: a daemon in a scratch directory with a channel of its own.
export TAVO2_PIPE_DIR="$scratch/pipe"
printf '0 4 * * * OS2 BG WIND job\n@\n' > "$scratch/TAVO2.DAT"
start_tavo2 "$build" "$scratch"

tavo2_round() {
  round=$1
  if [ "$form" = stdin ]; then
    mkdir -p "$scratch/in"
    n=0
    while [ $n -lt "$count" ]; do
      n=$((n + 1))
      echo "true r$round-$n" > "$scratch/in/r$round-$n"
    done
  fi
  start=$(now_ns)
  n=0
  while [ $n -lt "$count" ]; do
    n=$((n + 1))
    if [ "$form" = stdin ]; then
      "$build/at" now + 1 day < "$scratch/in/r$round-$n" > /dev/null 2>&1
    else
      "$build/at" now + 1 day os2 bg wind job.sh "r$round-$n" > /dev/null 2>&1
    fi || { echo "at failed in round $round, submission $n" >&2; exit 1; }
  done
  end=$(now_ns)
  # Each submission stands in the schedule file once (with its script).
  n=0
  while [ $n -lt "$count" ]; do
    n=$((n + 1))
    if [ "$form" = stdin ]; then
      lines=$(grep -lx "true r$round-$n" "$scratch"/TAVO2.JOBS/* | while read -r f; do
        grep -c " /bin/sh $f \$" "$scratch/TAVO2.DAT"; done)
    else
      lines=$(grep -c " job.sh r$round-$n \$" "$scratch/TAVO2.DAT" || true)
    fi
    [ "$lines" = 1 ] || { echo "submission $n of round $round: $lines lines" >&2; exit 1; }
  done
  echo $((end - start))
}

# The system's at: the job text from a file, the same moment.
system_at=
if [ -x /usr/bin/at ] && [ "$(id -u)" = 0 ]; then
  system_at=/usr/bin/at
  # A running atd (a zombie left by an earlier one does not count).
  if pgrep -x -r R,S,D atd > /dev/null; then
    echo "atd: already running"
  elif [ -x /usr/sbin/atd ]; then
    /usr/sbin/atd -f &
    atd_pid=$!
    echo "atd: started for this run"
  fi
  echo true > "$scratch/job.sh"
fi

system_round() {
  before=$(atq | wc -l)
  start=$(now_ns)
  n=0
  while [ $n -lt "$count" ]; do
    n=$((n + 1))
    "$system_at" -f "$scratch/job.sh" now + 1 day 2>> "$scratch/system_at.out" ||
      { echo "/usr/bin/at failed" >&2; exit 1; }
  done
  end=$(now_ns)
  after=$(atq | wc -l)
  [ $((after - before)) = "$count" ] || { echo "/usr/bin/at: $((after - before)) jobs" >&2; exit 1; }
  # Take our jobs away again.
  sed -n 's/^job \([0-9]*\) at .*/\1/p' "$scratch/system_at.out" | xargs -r atrm
  : > "$scratch/system_at.out"
  echo $((end - start))
}

echo "$count submissions in a row, all landing (wall time of the whole row):"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  t=$(tavo2_round $r)
  echo "$t" >> "$scratch/tavo2.times"
  line="  round $r: tavo2 at $(seconds "$t") s"
  if [ -n "$system_at" ]; then
    s=$(system_round)
    echo "$s" >> "$scratch/system.times"
    line="$line, /usr/bin/at $(seconds "$s") s"
  fi
  echo "$line"
done
t=$(median < "$scratch/tavo2.times")
line="median: tavo2 at $(seconds "$t") s ($(echo "$t $count" | awk '{ printf "%.1f", $1 / $2 / 1e6 }') ms each)"
if [ -n "$system_at" ]; then
  s=$(median < "$scratch/system.times")
  line="$line, /usr/bin/at $(seconds "$s") s; ratio $(echo "$t $s" | awk '{ printf "%.2f", $1 / $2 }')"
fi
echo "$line"
line="min / median / max: tavo2 at $(spread "$scratch/tavo2.times")"
[ -z "$system_at" ] || line="$line; /usr/bin/at $(spread "$scratch/system.times")"
echo "$line"
