#!/usr/bin/env bash
# bench/nat (AutoNAT and hole punching): in the NAT topology of tests/nat/netns.sh,
#  - time from a node's start on the public segment to AutoNAT "public" (the driver's
#    first probe goes out 0.5 s after start, where the node's own default is 15 s);
#  - hole-punch time: from the relayed connection between the two NAT'd nodes to the
#    direct connection DCUtR reports, on the punch initiator's clock.
# Medians of $RUNS runs (default 5). js-libp2p counts 198.18.0.0/15 as private, so js
# peers neither confirm an address there nor punch towards one: no js figures here.
#   bench/nat.sh <build dir>
set -uo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
driver="$build/tests/nat/kelvo_nat_driver"
cmake --build "$build" --target kelvo_nat_driver >/dev/null || exit 1
[ "$(id -u)" = 0 ] || { echo "bench/nat: skipped: network namespaces need root"; exit 0; }
unshare_self() { [ -n "${KELVO_HERMETIC:-}" ] || exec env KELVO_HERMETIC=1 unshare -n "$0" "$@"; }
unshare_self "$@"
source "$here/../tests/nat/netns.sh"
tmp=$(mktemp -d)
trap 'netns_kill; wait 2>/dev/null; netns_down; rm -rf "$tmp"' EXIT
netns_up || { echo "bench/nat: skipped: $netns_error"; exit 0; }

ms_of() { sed -n "s/^$2.* t=\([0-9]*\)ms$/\1/p" "$tmp/$1.out" | head -1; }
wait_line() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do grep -qE "$2" "$tmp/$1.out" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }
listen=/ip4/0.0.0.0/tcp/4001
public=() punch=()
for ((r = 0; r < runs; r++)); do
  ip netns exec "$ns_prefix-relay" "$driver" --seed 1 --listen $listen --relay-server --autonat-server >"$tmp/relay.out" 2>&1 &
  wait_line relay '^LISTEN /' 10 || { cat "$tmp/relay.out"; exit 1; }
  relay=/ip4/198.18.0.10/tcp/4001/p2p/$(sed -n 's/^PEERID \([^ ]*\).*/\1/p' "$tmp/relay.out")
  ip netns exec "$ns_prefix-pub" "$driver" --listen $listen --autonat-client --dial "$relay" >"$tmp/pub.out" 2>&1 &
  ip netns exec "$ns_prefix-n1" "$driver" --seed 2 --listen $listen --dcutr --dial "$relay" --reserve >"$tmp/n1.out" 2>&1 &
  wait_line n1 '^RESERVED' 10 || { cat "$tmp/n1.out"; exit 1; }
  n1=$(sed -n 's/^PEERID \([^ ]*\).*/\1/p' "$tmp/n1.out")
  ip netns exec "$ns_prefix-n2" "$driver" --listen $listen --dcutr --dial "$relay" --circuit "$relay/p2p-circuit/p2p/$n1" >"$tmp/n2.out" 2>&1 &
  wait_line pub '^NAT Public' 20 && public+=("$(ms_of pub 'NAT Public')")
  if wait_line n1 '^DCUTR .* direct connection' 20; then
    start=$(sed -n 's/^CONNECTED .*\/p2p-circuit\/.* t=\([0-9]*\)ms$/\1/p' "$tmp/n1.out" | head -1)
    done_at=$(ms_of n1 'DCUTR .* direct connection')
    punch+=($((done_at - start)))
  else
    echo "bench/nat: run $r: no direct connection"; cat "$tmp/n1.out"
  fi
  netns_kill
  wait 2>/dev/null  # every node of this run is gone before the next one starts
done
echo "AutoNAT public on the public segment, from start: median $(printf '%s\n' "${public[@]}" | median) ms over ${#public[@]} runs (${public[*]})"
echo "hole punch, relayed connection to direct: median $(printf '%s\n' "${punch[@]}" | median) ms over ${#punch[@]} runs (${punch[*]})"
