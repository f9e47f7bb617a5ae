#!/usr/bin/env bash
# `kelvo ask` of a cached question as a whole process, no daemon, on stores of the
# 120 seed rows, 10,000 and 100,000 answers of about 4 kB; then ensure_schema on an
# up-to-date database. Every store has a full profile of 100 fingerprints, as a user's
# has after a while, so the locality recompute does its real amount of work. The 120-
# and 100,000-row stores are measured again after 1,000 asks. Each figure stands beside
# H's, a bare hello world's: wall time, minor page faults and (with valgrind)
# instructions, and over the 1,000 asks the worst cached ask's instructions against the
# first's.
# Usage: bench/ask.sh <bench build dir>
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
kelvo="$build/kelvo"
gen="$build/bench/ask_bench"
for f in "$kelvo" "$gen"; do
  [ -x "$f" ] || { echo "ask.sh: $f is missing; run make bench" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "ask.sh: hyperfine is missing (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvo-bench-ask-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Nothing of the real home, no daemon socket, no provider key.
unset KELVO_DB KELVO_ENV_FILE KELVO_LOG_FILE KELVO_PROVIDER_ORIGIN OPENAI_API_KEY
export KELVO_SOCK="$work/no-daemon.sock"

hello="$build/bench/ask_floor_hello"
[ -x "$hello" ] || { echo "ask.sh: $hello is missing; run make bench" >&2; exit 1; }
questions=()
for rows in 120 10000 100000; do
  home="$work/home-$rows"
  mkdir -p "$home"
  if [ "$rows" = 120 ]; then
    HOME="$home" "$kelvo" --seed >/dev/null
    question=$(HOME="$home" "$gen" --print-question)
  else
    HOME="$home" "$gen" --make-store "$rows" "$work/question-$rows"
    question=$(cat "$work/question-$rows")
  fi
  HOME="$home" "$gen" --fill-profile "$question"
  # The question must be answered from the cache, or the timing means nothing.
  out=$(HOME="$home" "$kelvo" ask --accept-terms "$question")
  case "$out" in
    *"Source: L1 (local SQLite)"*) ;;
    *) echo "ask.sh: '$question' was not answered from the cache on $rows rows" >&2; exit 1 ;;
  esac
  echo "-- $rows rows ($(du -h "$home/.kelvo" | tail -1 | cut -f1)), question: $question"
  questions+=("$question")
done

# Each command is started directly, as H is (env(1) alone costs about H); the store is
# chosen by HOME in hyperfine's own environment, so each store has a run of its own,
# with H beside it. Then 1,000 asks of the store's own questions (each records the
# profile and recomputes localities, as use does) and the same cached ask again: the
# store must not slow down with use.
# Rounds of ten runs each, H and the command in turn (first one, then the other), and
# the ratio taken round by round: one long block of each lets the machine's load move
# between them and shows in the ratio.
rounds() {  # <label> <home> <command line>
  local r
  for r in $(seq 1 12); do
    if [ $((r % 2)) = 1 ]; then
      HOME="$2" hyperfine --warmup 2 --runs 10 -N --export-json "$work/round-$r.json" \
        -n "hello world (H)" "$hello" -n "$1" "$3" >/dev/null 2>&1
    else
      HOME="$2" hyperfine --warmup 2 --runs 10 -N --export-json "$work/round-$r.json" \
        -n "$1" "$3" -n "hello world (H)" "$hello" >/dev/null 2>&1
    fi
  done
  python3 - "$1" "$work"/round-*.json <<'PY'
import json, statistics, sys
label, ratios, runs, floors = sys.argv[1], [], [], []
for f in sys.argv[2:]:
    res = {r["command"]: r["median"] for r in json.load(open(f))["results"]}
    floor, run = res["hello world (H)"], res[label]
    ratios.append(run / floor); runs.append(run); floors.append(floor)
print(f"   {label:<34} median {statistics.median(runs)*1000:7.2f} ms  {statistics.median(ratios):5.2f} x H"
      f"  (H {statistics.median(floors)*1000:.2f} ms; rounds {min(ratios):.2f}-{max(ratios):.2f} x H)")
PY
  rm -f "$work"/round-*.json
}
measure() {  # <label> <home> <question>
  local quoted=${3//\'/\'\\\'\'}
  rounds "$1" "$2" "$kelvo ask --accept-terms '$quoted'"
  # Minor page faults (each a trap into the kernel, costly on a virtual machine) and
  # instructions: figures that the machine's load does not blur.
  HOME="$2" python3 - "$hello" "$kelvo" "$3" <<'PY'
import os, statistics, sys
def faults(argv):
    out = []
    for _ in range(15):
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        out.append(os.wait4(pid, 0)[2].ru_minflt)
    return statistics.median(out)
h, k = faults([sys.argv[1]]), faults([sys.argv[2], "ask", sys.argv[3]])
print(f"   {'':<34} page faults {k:5.0f}  {k/h:5.2f} x H  (H {h:.0f})")
PY
  if [ -n "$hello_instructions" ]; then
    local n
    n=$(HOME="$2" instructions "$kelvo" ask "$3")
    echo "   $(printf '%-34s' '') instructions $n  $(python3 -c "print(f'{$n/$hello_instructions:.1f}')") x H  (H $hello_instructions)"
  fi
}
# Instructions of one run under callgrind, when valgrind is installed.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}
hello_instructions=""
command -v valgrind >/dev/null && hello_instructions=$(instructions "$hello")
# Starting the program at all: what every one-shot command pays before its own work.
rounds "kelvo help" "$work/home-120" "$kelvo help"
i=0
for rows in 120 10000 100000; do
  measure "kelvo ask, $rows rows" "$work/home-$rows" "${questions[$i]}"
  i=$((i + 1))
done
for rows in 120 100000; do
  [ "$rows" = 120 ] && q=${questions[0]} || q=${questions[2]}
  home="$work/home-$rows"
  mapfile -t asked < <(HOME="$home" "$gen" --print-questions 50)
  # The cached ask's instructions every 100 asks against the first: the store must not
  # slow down with use (the log's length between its restarts was the cause once).
  samples=()
  for n in $(seq 1 1000); do
    if [ -n "$hello_instructions" ] && [ $((n % 100)) = 1 ]; then samples+=("$(HOME="$home" instructions "$kelvo" ask "$q")"); fi
    HOME="$home" "$kelvo" ask "${asked[$((n % ${#asked[@]}))]}" >/dev/null 2>&1 || true
  done
  echo "   after 1,000 asks: log $(stat -c %s "$home/.kelvo/kelvo.db-wal" 2>/dev/null || echo 0) bytes"
  if [ ${#samples[@]} -gt 0 ]; then
    python3 - "${samples[@]}" <<'PY'
import sys
v = [int(x) for x in sys.argv[1:]]
print(f"   instructions of the cached ask every 100 asks: worst {max(v):,} / first {v[0]:,} = {max(v)/v[0]:.2f}x")
PY
  fi
  measure "kelvo ask, $rows rows, 1,000 asks on" "$home" "$q"
done
# Peak resident size of one cached ask at 100,000 rows.
HOME="$work/home-100000" python3 - "$kelvo" "${questions[2]}" <<'PY'
import resource, subprocess, sys
subprocess.run([sys.argv[1], "ask", "--accept-terms", sys.argv[2]], stdout=subprocess.DEVNULL, check=True)
print(f"   peak RSS of a cached ask, 100000 rows: {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.1f} MB")
PY
i=0
for rows in 120 10000 100000; do
  # Where a cached question's time goes inside the store (best of 15, warm connection
  # for the plain scans, fresh ones for the store calls).
  echo "-- store steps, $rows rows"
  HOME="$work/home-$rows" "$gen" --steps "${questions[$i]}"
  i=$((i + 1))
done

echo "-- many asks at once against a loopback provider (2-4 kB answers)"
"$gen" --concurrent "$kelvo" 60000 30 50
"$gen" --concurrent "$kelvo" 100000 100 50

echo "-- ensure_schema on an up-to-date database"
"$gen" --benchmark_filter=ensure_schema
