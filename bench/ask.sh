#!/usr/bin/env bash
# `kelvo ask` of a cached question as a whole process, no daemon, on stores of the
# 120 seed rows, 10,000 and 100,000 answers of about 4 kB; then ensure_schema on an
# up-to-date database. Every store has a full profile of 100 fingerprints, as a user's
# has after a while, so the locality recompute does its real amount of work.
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

# One run: the floor H (a bare hello-world process), `kelvo help` and the cached asks,
# every command started through env(1) alike.
args=(-n "hello world (H)" "env HOME=$work/home-120 $hello" -n "kelvo help" "env HOME=$work/home-120 $kelvo help")
i=0
for rows in 120 10000 100000; do
  quoted=${questions[$i]//\'/\'\\\'\'}
  args+=(-n "kelvo ask, $rows rows" "env HOME=$work/home-$rows $kelvo ask --accept-terms '$quoted'")
  i=$((i + 1))
done
hyperfine --warmup 5 --runs 50 -N --export-json "$work/ask.json" "${args[@]}" >/dev/null 2>&1
python3 - "$work/ask.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
floor = res[0]["median"]
for r in res:
    print(f"   {r['command']:<24} median {r['median']*1000:7.2f} ms  {r['median']/floor:5.2f} x H  (best {r['min']*1000:.2f} ms)")
PY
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
