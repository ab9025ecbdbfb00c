#!/bin/sh
# The long listing of 10,000 pending one-shot jobs (at -L) and the removal of one
# among them (at -r), next to Debian's atq and atrm on as many jobs of their own,
# in the same run, round after round with the order alternating. Prints each
# round's time per run and the ratios, then their minimum, median and maximum.
#
#   bench/vs_atq.sh [build directory] [jobs] [rounds] [runs per round]
#
# The build directory holds the programs tavo2 and at (default build/bench). Needs
# root and Debian's at package (atq, atrm; atd need not run). The system's at
# spool is shared: the script holds /tmp/tavo2-peers.lock while it fills it, and
# removes the jobs it queued.
set -eu
. "$(dirname "$0")/daemon.sh"

build=$(cd "${1:-build/bench}" && pwd)
jobs=${2:-10000}
rounds=${3:-5}
runs=${4:-20}
[ "$(id -u)" = 0 ] || { echo "needs root (the system's at spool)" >&2; exit 1; }
[ -x /usr/bin/atq ] && [ -x /usr/bin/atrm ] || { echo "needs Debian's at package" >&2; exit 1; }

exec 9> /tmp/tavo2-peers.lock
flock 9

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavo2-bench.XXXXXX")
daemon_pid=
cleanup() {
  set +e
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2> /dev/null
    wait "$daemon_pid" 2> /dev/null
  fi
  if [ -s "$scratch/peer.ids" ]; then
    xargs atrm < "$scratch/peer.ids" 2> /dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

now_ns() { date +%s%N; }
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# tavo2: a daemon on a schedule of `jobs` pending one-shot jobs, each its own.
export TAVO2_PIPE_DIR="$scratch/pipe"
awk -v n="$jobs" 'BEGIN {
  print "0 4 * * * OS2 BG WIND /bin/true"
  print "@"
  for (i = 0; i < n; ++i)
    printf "12.%02d.127 %02d:%02d os2 bg wind /bin/true job%d \n", i % 28 + 1, i / 60 % 24, i % 60, i
}' > "$scratch/TAVO2.DAT"
start_tavo2 "$build" "$scratch"
"$build/at" -L > "$scratch/listing"
[ "$(wc -l < "$scratch/listing")" = "$jobs" ] || { echo "tavo2 lists $(wc -l < "$scratch/listing") jobs" >&2; exit 1; }
cut -c1-6 "$scratch/listing" > "$scratch/tavo2.ids"

# Debian's at: as many jobs, queued with its own at, far in the future.
: > "$scratch/peer.ids"
before=$(atq | wc -l)
i=0
while [ $i -lt "$jobs" ]; do
  echo true | at -t "$(printf '2027%02d%02d%02d%02d' $((i % 12 + 1)) $((i % 28 + 1)) $((i / 60 % 24)) $((i % 60)))" 2>&1 |
    sed -n 's/^job \([0-9]*\) at .*/\1/p' >> "$scratch/peer.ids"
  i=$((i + 1))
done
[ "$(wc -l < "$scratch/peer.ids")" = "$jobs" ] || { echo "at queued $(wc -l < "$scratch/peer.ids") jobs" >&2; exit 1; }
echo "pending: tavo2 $jobs; atq $(atq | wc -l) (of them $before from before this run)"

# time_runs COMMAND...: the nanoseconds of `runs` runs of the command.
time_runs() {
  start=$(now_ns)
  n=0
  while [ $n -lt "$runs" ]; do
    "$@" > /dev/null
    n=$((n + 1))
  done
  echo $(($(now_ns) - start))
}
# remove_runs PROGRAM IDS-FILE FIRST: the nanoseconds of `runs` removals of the
# ids on lines FIRST and after.
remove_runs() {
  ids=$(sed -n "$3,$(($3 + runs - 1))p" "$2")
  start=$(now_ns)
  for id in $ids; do
    $1 "$id" > /dev/null
  done
  echo $(($(now_ns) - start))
}
ms() { echo "$1 $runs" | awk '{ printf "%.2f", $1 / $2 / 1e6 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }

printf '%-6s %-10s %-10s %-6s %-10s %-10s %-6s\n' round "at -L" atq ratio "at -r" atrm ratio
: > "$scratch/results"
round=1
while [ "$round" -le "$rounds" ]; do
  first=$(((round - 1) * runs + 1))
  if [ $((round % 2)) = 1 ]; then
    l=$(time_runs "$build/at" -L)
    q=$(time_runs atq)
    r=$(remove_runs "$build/at -r" "$scratch/tavo2.ids" "$first")
    d=$(remove_runs atrm "$scratch/peer.ids" "$first")
  else
    q=$(time_runs atq)
    l=$(time_runs "$build/at" -L)
    d=$(remove_runs atrm "$scratch/peer.ids" "$first")
    r=$(remove_runs "$build/at -r" "$scratch/tavo2.ids" "$first")
  fi
  printf '%-6s %-10s %-10s %-6s %-10s %-10s %-6s\n' "$round" "$(ms "$l")" "$(ms "$q")" \
    "$(ratio "$l" "$q")" "$(ms "$r")" "$(ms "$d")" "$(ratio "$r" "$d")"
  echo "$(ms "$l") $(ms "$q") $(ratio "$l" "$q") $(ms "$r") $(ms "$d") $(ratio "$r" "$d")" >> "$scratch/results"
  round=$((round + 1))
done
# The removed jobs are gone from both.
[ "$("$build/at" -L | wc -l)" = $((jobs - rounds * runs)) ] || { echo "tavo2 did not remove them all" >&2; exit 1; }
sed -n "$((rounds * runs + 1)),\$p" "$scratch/peer.ids" > "$scratch/left.ids"
mv "$scratch/left.ids" "$scratch/peer.ids"

echo "min / median / max, ms per run:"
for col in 1 2 3 4 5 6; do
  eval "v$col=\"\$(awk -v c=$col '{ print \$c }' \"\$scratch/results\" | stats)\""
done
echo "  at -L $v1; atq $v2; ratio $v3"
echo "  at -r $v4; atrm $v5; ratio $v6"
