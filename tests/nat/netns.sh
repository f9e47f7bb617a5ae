# NAT topology for the NAT suite and bench/nat, sourced by both. A "public" segment on
# 198.18.0.0/15 (a bridge in its own namespace) holds the relay (198.18.0.10) and a
# public node (198.18.0.30); nodes n1 (10.1.0.2) and n2 (10.2.0.2) sit behind their own
# NAT namespaces (198.18.0.21, 198.18.0.22), each masquerading and dropping unsolicited
# inbound connections as a home router does. Every name carries the shell's pid.
# NETNS_MASQUERADE adds flags to the masquerade: "fully-random" maps every outbound
# connection to a port of its own, so a hole punch cannot meet it (a symmetric NAT).
#   netns_up     builds it (false, with $netns_error set, when it cannot)
#   netns_down   removes it
#   netns_kill   ends what still runs in them
#   in_ns NAME COMMAND...   runs a command in one of: relay pub n1 n2
ns_prefix="kn$$"

in_ns() { local n=$1; shift; ip netns exec "$ns_prefix-$n" "$@"; }

# Ends whatever still runs inside our namespaces (only what this suite started there).
netns_kill() {
  local n p
  for n in relay pub n1 n2; do
    for p in $(ip netns pids "$ns_prefix-$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
}

netns_down() {
  for n in relay pub nat1 nat2 n1 n2 seg; do ip netns del "$ns_prefix-$n" 2>/dev/null || true; done
}

netns_up() {
  netns_error=""
  if ! command -v nft >/dev/null || ! command -v ip >/dev/null; then netns_error="ip or nft is missing"; return 1; fi
  if ! ip netns add "$ns_prefix-seg" 2>/tmp/netns-err.$$; then
    netns_error="cannot create a network namespace: $(cat /tmp/netns-err.$$)"; rm -f /tmp/netns-err.$$; return 1
  fi
  rm -f /tmp/netns-err.$$
  local n
  for n in relay pub nat1 nat2 n1 n2; do ip netns add "$ns_prefix-$n" || { netns_error="ip netns add failed"; return 1; }; done
  for n in seg relay pub nat1 nat2 n1 n2; do ip -n "$ns_prefix-$n" link set lo up; done
  ip -n "$ns_prefix-seg" link add br0 type bridge
  ip -n "$ns_prefix-seg" link set br0 up
  # A host on the segment: veth with one end on the bridge.
  attach() {  # namespace ifname address
    ip link add "$ns_prefix-$2" type veth peer name "x$ns_prefix$2"
    ip link set "$ns_prefix-$2" netns "$ns_prefix-$1"
    ip link set "x$ns_prefix$2" netns "$ns_prefix-seg"
    ip -n "$ns_prefix-seg" link set "x$ns_prefix$2" master br0 up
    ip -n "$ns_prefix-$1" link set "$ns_prefix-$2" name pub
    ip -n "$ns_prefix-$1" addr add "$3/15" dev pub
    ip -n "$ns_prefix-$1" link set pub up
  }
  attach relay r 198.18.0.10 || { netns_error="veth setup failed"; return 1; }
  attach pub p 198.18.0.30
  attach nat1 a 198.18.0.21
  attach nat2 b 198.18.0.22
  # Each NAT: a private segment to its node, forwarding, masquerade, no unsolicited inbound.
  natted() {  # nat node subnet-prefix
    ip link add "$ns_prefix-i$2" type veth peer name "$ns_prefix-o$2"
    ip link set "$ns_prefix-i$2" netns "$ns_prefix-$1"
    ip link set "$ns_prefix-o$2" netns "$ns_prefix-$2"
    ip -n "$ns_prefix-$1" link set "$ns_prefix-i$2" name lan
    ip -n "$ns_prefix-$2" link set "$ns_prefix-o$2" name eth0
    ip -n "$ns_prefix-$1" addr add "$3.1/24" dev lan
    ip -n "$ns_prefix-$2" addr add "$3.2/24" dev eth0
    ip -n "$ns_prefix-$1" link set lan up
    ip -n "$ns_prefix-$2" link set eth0 up
    ip -n "$ns_prefix-$2" route add default via "$3.1"
    ip netns exec "$ns_prefix-$1" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$ns_prefix-$1" nft -f - <<NFT
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "pub" masquerade ${NETNS_MASQUERADE:-}; }
}
table inet filter {
  chain input { type filter hook input priority 0; iifname "pub" ct state new drop; }
  chain forward { type filter hook forward priority 0; iifname "pub" ct state new drop; }
}
NFT
  }
  natted nat1 n1 10.1.0 || { netns_error="NAT setup failed"; return 1; }
  natted nat2 n2 10.2.0 || { netns_error="NAT setup failed"; return 1; }
  return 0
}
