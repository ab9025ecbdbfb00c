#!/usr/bin/env bash
# tavo2's at side by side with Debian's at on the moments they give to typed time
# expressions (a measurement, not a test: nothing in CI runs it):
#
#   bench/vs_at_times.sh [build directory] [expression list] [-v]
#
# Each line of the list (default bench/vs_at_times.txt) runs through both clients
# at three reference times, under faketime and TZ=UTC: a weekday morning, an
# evening, and 31 December late. Each run's faked clock starts at the reference
# time, 20 seconds into a minute, which no run lasts long enough to leave; the
# runs share no faked clock with other programs on the machine (see below).
# tavo2's at (from the build directory, default build/release) gets the
# expression and the job words "os2 bg wind true" and a
# channel directory with no daemon: the line it prints before it fails to open the
# channel holds the moment; "Cannot submit", "Bad time value" and the like are
# refusals. Debian's at (/usr/bin/at, run as a private non-setuid copy so that
# faketime reaches it) queues a job in the system spool, which is removed again at
# once; its "job N at ..." is the moment, anything else a refusal. Runs as root,
# holds /tmp/tavo2-peers.lock throughout and leaves no job behind.
#
# Prints one count per outcome: the same moment, both refuse, only Debian's at
# accepts, only tavo2's at accepts, different moments; each of the last three
# with how many of its runs are of lines marked "# own: ..." in the list (a
# difference tavo2-at(1) documents), and the share of the same moment among the
# runs that either accepts, with and without the documented differences. With -v,
# also every expression whose outcome is not the same moment or a refusal by
# both, with its mark.
set -euo pipefail
build=${1:-build/release}
list=${2:-$(dirname "$0")/vs_at_times.txt}
verbose=${3:-}
tavo2_at=$(realpath "$build/at")
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
[ -x /usr/bin/at ] || { echo "Debian's at (/usr/bin/at) is not installed" >&2; exit 1; }
command -v faketime >/dev/null || { echo "faketime is not installed" >&2; exit 1; }

# libfaketime names the clock a faked program shares with its children after the
# program's pid, in /dev/shm; a name that another program with the same pid left
# behind makes the faked program fail, which read as a refusal. The runs get a
# /dev/shm of their own (a fresh tmpfs in a mount namespace of their own), and a
# run whose output still speaks of libfaketime stops the measurement.
if [ -z "${TAVO2_VS_AT_SHM:-}" ] && unshare --mount true 2>/dev/null; then
  exec unshare --mount --propagation private env TAVO2_VS_AT_SHM=own "$0" "$@"
fi
if [ "${TAVO2_VS_AT_SHM:-}" = own ]; then
  mount -t tmpfs -o mode=1777,nosuid,nodev tavo2-vs-at-shm /dev/shm
fi

refs=("2026-03-16 08:40:20" "2026-03-18 19:25:20" "2026-12-31 23:20:20")

work=$(mktemp -d /tmp/tavo2-vs-at.XXXXXX)
# The job Debian's at has queued and that is not removed yet (the runs happen in
# subshells, so the number goes through a file).
pending=$work/pending-job
cleanup() {
  if [ -s "$pending" ]; then atrm "$(cat "$pending")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
install -m 0755 /usr/bin/at "$work/debian-at"
mkdir -m 0700 "$work/pipe"
export TZ=UTC

# The moment tavo2's at gives, as "YYYY-MM-DD HH:MM", or "refused".
tavo2_moment() {
  local ref=$1 out
  shift
  out=$(TAVO2_PIPE_DIR="$work/pipe" faketime "$ref" "$tavo2_at" "$@" os2 bg wind true 2>&1) || true
  if [[ $out == *faketime* ]]; then
    echo "broken: $out"
  elif [[ $out =~ ^submitting\ \"([0-9]+)\.([0-9]+)\.([0-9]+)\ ([0-9]+):([0-9]+)\  ]]; then
    printf '%04d-%s-%s %s:%s\n' $((1900 + 10#${BASH_REMATCH[3]})) "${BASH_REMATCH[1]}" \
      "${BASH_REMATCH[2]}" "${BASH_REMATCH[4]}" "${BASH_REMATCH[5]}"
  else
    echo refused
  fi
}

# The moment Debian's at gives, or "refused"; the job it queued is removed.
debian_moment() {
  local ref=$1 out
  shift
  out=$(echo true | faketime "$ref" "$work/debian-at" "$@" 2>&1) || true
  if [[ $out == *faketime* ]]; then
    echo "broken: $out"
  elif [[ $out =~ job\ ([0-9]+)\ at\ ([^$'\n']+) ]]; then
    local job=${BASH_REMATCH[1]} when=${BASH_REMATCH[2]}
    echo "$job" >"$pending"
    atrm "$job"
    : >"$pending"
    date -d "$when" '+%Y-%m-%d %H:%M'
  else
    echo refused
  fi
}

measure() {
  local same=0 both_refuse=0 line expr own ref t d r kind
  local -A count=([only_debian]=0 [only_tavo2]=0 [differ]=0)
  local -A documented=([only_debian]=0 [only_tavo2]=0 [differ]=0)
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    # "EXPRESSION  # own: REASON": a documented difference.
    expr=${line%%  #*}
    own=
    [[ $line == *"  # own: "* ]] && own=${line#*  # own: }
    for ref in "${refs[@]}"; do
      # The expression's words, split as a shell splits them.
      read -ra words <<<"$expr"
      t=$(tavo2_moment "$ref" "${words[@]}")
      d=$(debian_moment "$ref" "${words[@]}")
      for r in "$t" "$d"; do
        if [[ $r == broken:* ]]; then
          printf 'the faked clock failed for "%s" at %s:\n%s\n' "$expr" "$ref" "${r#broken: }" >&2
          exit 1
        fi
      done
      if [ "$t" = "$d" ]; then
        if [ "$t" = refused ]; then both_refuse=$((both_refuse + 1)); else same=$((same + 1)); fi
        continue
      elif [ "$t" = refused ]; then
        kind=only_debian
      elif [ "$d" = refused ]; then
        kind=only_tavo2
      else
        kind=differ
      fi
      count[$kind]=$((count[$kind] + 1))
      [ -n "$own" ] && documented[$kind]=$((documented[$kind] + 1))
      if [ "$verbose" = -v ]; then
        printf '%-24s @ %s: tavo2 %-16s debian %-16s %s\n' "$expr" "$ref" "$t" "$d" \
          "${own:+(own: $own)}"
      fi
    done
  done <"$list"
  local either=$((same + count[only_debian] + count[only_tavo2] + count[differ]))
  local docs=$((documented[only_debian] + documented[only_tavo2] + documented[differ]))
  echo "runs: $((either + both_refuse)) (expressions x ${#refs[@]} reference times)"
  echo "same moment:          $same"
  echo "both refuse:          $both_refuse"
  echo "only Debian accepts:  ${count[only_debian]} (documented: ${documented[only_debian]})"
  echo "only tavo2 accepts:   ${count[only_tavo2]} (documented: ${documented[only_tavo2]})"
  echo "different moments:    ${count[differ]} (documented: ${documented[differ]})"
  awk -v s="$same" -v e="$either" -v d="$docs" 'BEGIN {
    printf "same moment of the runs either accepts: %d of %d (%.1f %%)\n", s, e, 100 * s / e
    printf "  leaving out the documented differences: %d of %d (%.1f %%)\n", s, e - d, 100 * s / (e - d)
  }'
}

exec 9>/tmp/tavo2-peers.lock
flock 9
measure
