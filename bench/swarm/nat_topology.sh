#!/usr/bin/env bash
# The NAT topology of tests/nat/netns.sh for the swarm benchmark's relayed pair, with
# NATs that give every outbound connection a port of its own, so no hole punch gets
# through and the pair's only connection is the relayed circuit.
#   nat_topology.sh up <prefix>     builds it (prints the reason and exits 1 when it cannot)
#   nat_topology.sh down <prefix>   ends what runs in it and removes it
set -uo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../tests/nat/netns.sh"
ns_prefix=$2
case $1 in
  up) NETNS_MASQUERADE=fully-random netns_up || { echo "$netns_error"; netns_down; exit 1; } ;;
  down) netns_kill; netns_down ;;
esac
