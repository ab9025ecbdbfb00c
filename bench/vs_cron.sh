#!/usr/bin/env bash
# tavo2 side by side with Debian's cron on this machine (run as root; needs
# /usr/sbin/cron and the faketime package; leaves nothing behind):
#
#   bench/vs_cron.sh build/bench          (both measurements)
#   bench/vs_cron.sh build/bench idle     (the idle hour only)
#
# 1. 100 jobs due in one minute (tavo2 with TAVO2_START_SPACING_MS=0): how long
#    after the minute begins the last one starts. Each job writes the time it
#    runs; both schedulers run the same command through /bin/sh, one after the
#    other, each for one minute boundary.
# 2. An idle hour, both under faketime at 60 times the speed, at the same time:
#    the wake-ups (voluntary context switches of all threads) and the CPU time
#    (from schedstat) that each takes in that hour.
set -euo pipefail
build=${1:-build/bench}
tavo2=$(realpath "$build/tavo2")
faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 | head -1)
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
if pgrep -x cron >/dev/null; then echo "a cron runs already; not measuring" >&2; exit 1; fi

work=$(mktemp -d /tmp/tavo2-vs-cron.XXXXXX)
pids=()
faked=()  # the programs under faketime, not yet reaped
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A program ended by a signal leaves its faked clock's names in /dev/shm; they
  # go before it is reaped, while its pid cannot belong to another process.
  for pid in "${faked[@]}"; do
    rm -f "/dev/shm/sem.faketime_sem_$pid" "/dev/shm/faketime_shm_$pid"
  done
  wait 2>/dev/null || true
  rm -f /etc/cron.d/tavo2-bench
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until `second` of the current minute (or of the next one when it passed).
wait_for_second() {
  local want=$1 now
  now=$(date +%-S)
  if [ "$now" -lt "$want" ]; then sleep $((want - now)); else sleep $((60 - now + want)); fi
}

# The latest start in the minute that begins at `boundary` (seconds), from a file of
# start times.
latest() {
  awk -v b="$2" '$1 >= b && $1 < b + 60 { n++; if ($1 - b > m) m = $1 - b } END { printf "%d starts, last %.3f s after the minute\n", n, m }' "$1"
}

if [ "${2:-}" != idle ]; then
echo "== 100 jobs due in one minute"
mkdir -p "$work/tavo2" "$work/pipe"
for i in $(seq 100); do
  echo "* * * * * OS2 BG WIND date +%s.%N >> $work/tavo2/starts"
done >"$work/tavo2/TAVO2.DAT"
wait_for_second 20
(cd "$work/tavo2" && TAVO2_START_SPACING_MS=0 TAVO2_PIPE_DIR="$work/pipe" exec "$tavo2" >/dev/null 2>&1) &
pids+=($!)
boundary=$(( ($(date +%s) / 60 + 1) * 60 ))
sleep $((boundary - $(date +%s) + 15))
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
printf 'tavo2: '; latest "$work/tavo2/starts" "$boundary"

mkdir -p "$work/cron"
for i in $(seq 100); do
  echo "* * * * * root date +\\%s.\\%N >> $work/cron/starts"
done >/etc/cron.d/tavo2-bench
wait_for_second 20
/usr/sbin/cron -f -L 0 >/dev/null 2>&1 &
pids+=($!)
boundary=$(( ($(date +%s) / 60 + 1) * 60 ))
sleep $((boundary - $(date +%s) + 15))
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
rm -f /etc/cron.d/tavo2-bench
printf 'cron:  '; latest "$work/cron/starts" "$boundary"
fi

echo "== an idle hour (faketime x60: 60 s of real time)"
# Voluntary context switches and CPU nanoseconds, summed over the threads of `pid`.
usage() {
  local pid=$1 sw=0 ns=0 t
  for t in /proc/"$pid"/task/*; do
    sw=$((sw + $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")))
    ns=$((ns + $(awk '{ print $1 }' "$t/schedstat")))
  done
  echo "$sw $ns"
}
mkdir -p "$work/idle"
echo "0 4 * * * OS2 BG WIND job" >"$work/idle/TAVO2.DAT"
export FAKETIME_DONT_RESET=1
(cd "$work/idle" && LD_PRELOAD="$faketime_lib" FAKETIME="@2026-03-13 10:20:30 x60" \
  TAVO2_PIPE_DIR="$work/pipe" exec "$tavo2" >/dev/null 2>&1) &
tavo2_pid=$!
pids+=($tavo2_pid)
faked+=($tavo2_pid)
LD_PRELOAD="$faketime_lib" FAKETIME="@2026-03-13 10:20:30 x60" /usr/sbin/cron -f -L 0 >/dev/null 2>&1 &
cron_pid=$!
pids+=($cron_pid)
faked+=($cron_pid)
sleep 2
read -r t_sw0 t_ns0 < <(usage "$tavo2_pid")
read -r c_sw0 c_ns0 < <(usage "$cron_pid")
sleep 60
read -r t_sw1 t_ns1 < <(usage "$tavo2_pid")
read -r c_sw1 c_ns1 < <(usage "$cron_pid")
echo "tavo2: $((t_sw1 - t_sw0)) wake-ups, $(( (t_ns1 - t_ns0) / 1000 )) us CPU"
echo "cron:  $((c_sw1 - c_sw0)) wake-ups, $(( (c_ns1 - c_ns0) / 1000 )) us CPU"
