#!/usr/bin/env bash
# `kelvo mcp` against a store of 100,000 answers of about 4 kB with a full profile, no
# daemon: spawn to the initialize reply against a bare hello-world process H, and
# kelvo_ask round trips on a cached question over one stdio session against
# run_query's own time in process; the line reader's time for lines of 5 to 40 MB.
# Usage: bench/mcp.sh <bench build dir>
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
kelvo="$build/kelvo"
gen="$build/bench/ask_bench"
drive="$build/bench/mcp_bench"
hello="$build/bench/helpers/mcp_hello"
for f in "$kelvo" "$gen" "$drive" "$hello"; do
  [ -x "$f" ] || { echo "mcp.sh: $f is missing; run make bench" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kelvo-bench-mcp-XXXXXX)
trap 'rm -rf "$work"' EXIT
unset KELVO_DB KELVO_ENV_FILE KELVO_LOG_FILE KELVO_PROVIDER_ORIGIN OPENAI_API_KEY
export KELVO_SOCK="$work/no-daemon.sock" HOME="$work/home"
mkdir -p "$HOME"
"$gen" --make-store 100000 "$work/question"
question=$(cat "$work/question")
"$gen" --fill-profile "$question"
echo "-- 100000 rows ($(du -h "$HOME/.kelvo" | tail -1 | cut -f1)), question: $question"
"$drive" --spawn "$kelvo" "$hello" 50
"$drive" --calls "$kelvo" "$question" 200
"$drive" --long-lines "$kelvo" 5 10 20 40
