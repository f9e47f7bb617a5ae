#!/usr/bin/env bash
# The daemon on a store of 100,000 answers of about 4 kB with a full profile:
# `kelvo ask` of a cached question as a whole process through the daemon against the
# same command without a daemon; Ping round trips per second with 1, 16 and 64 clients
# against a bare unix-socket server of the same shape; `kelvo status` and a cached ask
# with 1,000 silent connections open against the same without them; the daemon's
# memory after the first ask and after 10,000 more.
# Usage: bench/daemon.sh <bench build dir>
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
kelvo="$build/kelvo"
gen="$build/bench/ask_bench"
drive="$build/bench/daemon_bench"
for f in "$kelvo" "$gen" "$drive"; do
  [ -x "$f" ] || { echo "daemon.sh: $f is missing; run make bench" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "daemon.sh: hyperfine is missing (scripts/install-deps)" >&2; exit 1; }
work=$(mktemp -d /tmp/kelvo-bench-daemon-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset KELVO_DB KELVO_ENV_FILE KELVO_LOG_FILE KELVO_PROVIDER_ORIGIN OPENAI_API_KEY
export HOME="$work/home"
# The daemon's node stays on this machine: any port, no remote list, its own cache.
export KELVO_LISTEN_PORT=0 KELVO_BOOTSTRAP_LIST_URL=http://127.0.0.1:9/bootstrap.json
export KELVO_BOOTSTRAP_CACHE="$work/bootstrap-cache.json"
unset KELVO_BOOTSTRAP_PEERS
mkdir -p "$HOME"
sock="$work/kelvo.sock"
"$gen" --make-store 100000 "$work/question"
question=$(cat "$work/question")
"$gen" --fill-profile "$question"
quoted=${question//\'/\'\\\'\'}
echo "-- 100000 rows ($(du -h "$HOME/.kelvo" | tail -1 | cut -f1)), question: $question"

KELVO_SOCK="$sock" "$kelvo" daemon --accept-terms 2>"$work/daemon.err" &
daemon=$!
pids+=("$daemon")
for _ in $(seq 500); do
  KELVO_SOCK="$sock" "$drive" --asks "$sock" "$question" 1 2>/dev/null && break
  sleep 0.02
done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
rss_first=$(rss "$daemon")

echo "-- kelvo ask, whole process: through the daemon, then in process without one"
KELVO_SOCK="$sock" hyperfine --warmup 5 --runs 50 -N --export-json "$work/via.json" \
  -n "through the daemon" "$kelvo ask '$quoted'" 2>&1 | sed -n '/Time/,/Range/p'
KELVO_SOCK="$work/none.sock" hyperfine --warmup 5 --runs 50 -N --export-json "$work/direct.json" \
  -n "in process" "$kelvo ask --accept-terms '$quoted'" 2>&1 | sed -n '/Time/,/Range/p'
python3 - "$work/via.json" "$work/direct.json" <<'PY'
import json, sys
via, direct = (json.load(open(p))["results"][0]["median"] * 1000 for p in sys.argv[1:3])
print(f"   median through the daemon {via:.1f} ms, in process {direct:.1f} ms: {via / direct:.2f}x (target 1.2x or less)")
PY

echo "-- kelvo status and a cached ask, without and then with 1,000 silent connections open"
silent_runs() {  # $1: label suffix; medians land in $work/status$1.json and $work/ask$1.json
  KELVO_SOCK="$sock" hyperfine --warmup 3 --runs 30 -N --export-json "$work/status$1.json" \
    -n "status$1" "$kelvo status" 2>&1 | sed -n '/Time/p'
  KELVO_SOCK="$sock" hyperfine --warmup 3 --runs 30 -N --export-json "$work/ask$1.json" \
    -n "ask$1" "$kelvo ask '$quoted'" 2>&1 | sed -n '/Time/p'
}
silent_runs ""
mkfifo "$work/hold"
"$drive" --silent "$sock" 1000 <"$work/hold" >"$work/silent.out" &
pids+=("$!")
exec 3>"$work/hold"
for _ in $(seq 500); do grep -q holding "$work/silent.out" 2>/dev/null && break; sleep 0.02; done
grep -q holding "$work/silent.out" || { echo "daemon.sh: the silent connections did not open" >&2; exit 1; }
KELVO_SOCK="$sock" "$kelvo" status | grep -q RUNNING || { echo "daemon.sh: status is not RUNNING beside them" >&2; exit 1; }
silent_runs "-silent"
exec 3>&-
python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
med = lambda n: json.load(open(f"{w}/{n}.json"))["results"][0]["median"] * 1000
for what in ("status", "ask"):
    a, b = med(what), med(what + "-silent")
    print(f"   {what}: median {a:.1f} ms without, {b:.1f} ms with 1,000 silent connections: {b - a:+.1f} ms (target under +100 ms)")
PY

echo "-- Ping round trips per second, the daemon"
for c in 1 16 64; do "$drive" --ping "$sock" "$c" 3; done
"$drive" --echo-server "$work/echo.sock" &
pids+=("$!")
sleep 0.2
echo "-- the same exchanges, a bare unix-socket server"
for c in 1 16 64; do "$drive" --ping "$work/echo.sock" "$c" 3; done

echo "-- daemon memory"
"$drive" --asks "$sock" "$question" 10000
rss_after=$(rss "$daemon")
echo "   RSS after the first ask ${rss_first} kB, after 10,000 more ${rss_after} kB: $(( (rss_after - rss_first) / 1024 )) MB more (target within 10 MB)"

echo "-- idle daemon"
# Per thread: name, user and system time in clock ticks, and context switches (each a
# wake-up of a thread that slept), read from /proc before and after the idle time.
threads() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(sed 's/^.*) //' "$t/stat" | awk '{ print $12 + $13 }')" \
      "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$t/status")"
  done
}
idle=${KELVO_BENCH_IDLE_SECONDS:-60}
threads "$daemon" >"$work/idle0"; s0=$(date +%s.%N)
sleep "$idle"
threads "$daemon" >"$work/idle1"; s1=$(date +%s.%N)
python3 - "$work/idle0" "$work/idle1" "$s0" "$s1" "$(getconf CLK_TCK)" <<'PY'
import sys
before = {l.split()[0]: l.split() for l in open(sys.argv[1])}
after = [l.split() for l in open(sys.argv[2])]
s0, s1, hz = (float(x) for x in sys.argv[3:6])
span = s1 - s0
by_name = {}
for tid, name, ticks, switches in after:
    if tid not in before: continue
    t = by_name.setdefault(name, [0, 0, 0])
    t[0] += int(ticks) - int(before[tid][2]); t[1] += int(switches) - int(before[tid][3]); t[2] += 1
total = sum(t[0] for t in by_name.values())
for name, (ticks, switches, n) in sorted(by_name.items(), key=lambda kv: -kv[1][1]):
    if ticks or switches:
        print(f"   {name} ({n} thread{'s' if n > 1 else ''}): {ticks} ticks, {switches / span:.1f} wake-ups/s")
print(f"   CPU over {span:.0f} s idle: {total / hz / span * 100:.2f} % of one core, "
      f"{sum(t[1] for t in by_name.values()) / span:.1f} wake-ups/s (target under 0.5 %)")
PY
kill -TERM "$daemon"
wait "$daemon"
pids=("${pids[@]:1}")
