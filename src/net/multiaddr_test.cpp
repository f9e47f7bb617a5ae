/*
 * Checks Multiaddr against fixed text and binary forms. Each case is parsed, printed in canonical
 * text, compared with its expected bytes, rebuilt from those bytes and compared again, so the text
 * and binary paths must agree. Other tests give text and binary that must be refused, and exercise
 * the /p2p helpers, equality by bytes and the hash. The round-trip test also ties its case table
 * to PROTOCOLS, so a protocol added there without a case here makes that test fail.
 */
#include <gtest/gtest.h>

#include <set>

#include "net/encoding.h"
#include "net/multiaddr.h"

namespace kelvo::net {
namespace {

// A peer id in text form, used by every /p2p case; PeerId::parse must accept it, or the round-trip
// test stops at its first assertion.
const std::string PEER = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Text, canonical text (empty: same as text) and the binary form in hex.
struct RoundTrip {
  // Input to Multiaddr::parse; it may use an alias or a spelling that prints differently.
  std::string text;
  // Expected to_string output. Left empty when the input is already canonical, and the loop then
  // compares against text instead.
  std::string canonical;
  // Expected bytes() in hex, which from_bytes must also accept.
  std::string hex;
};

TEST(Multiaddr, RoundTripsOfEverySupportedProtocol) {
  auto peer = PeerId::parse(PEER);
  ASSERT_TRUE(peer);
  // The /p2p cases take the id's binary form from PeerId rather than spelling it out in hex.
  std::string peer_hex = hex_encode(peer->bytes());
  // The length prefix before the id is written as a single byte, so it matches the binary form
  // only while the id's encoding is short enough for a one-byte prefix.
  std::string peer_len = hex_encode(Bytes{static_cast<std::uint8_t>(peer->bytes().size())});
  RoundTrip cases[] = {
      {"/ip4/1.2.3.4/tcp/37777", "", "0401020304069391"},
      {"/ip4/0.0.0.0/tcp/0", "", "040000000006" "0000"},
      {"/ip6/::1/tcp/443", "", "2900000000000000000000000000000001" "0601bb"},
      {"/ip6/2001:0DB8:0:0:0:0:0:1/udp/53", "/ip6/2001:db8::1/udp/53", "2920010db8000000000000000000000001" "91020035"},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", "", "29fe800000000000000000000000000001" "2a0465746830" "060001"},
      {"/dns/example.com/tcp/80", "", "350b6578616d706c652e636f6d" "060050"},
      {"/dns4/a.b/tcp/1", "", "3603612e62" "060001"},
      {"/dns6/a.b/tcp/1", "", "3703612e62" "060001"},
      {"/dnsaddr/bootstrap.libp2p.io", "", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "", "0401020304" "9102" "0fa1" "cd03"},
      {"/ip4/1.2.3.4/udp/4001/quic", "", "0401020304" "9102" "0fa1" "cc03"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport", "", "0401020304" "9102" "0fa1" "cd03" "d103"},
      {"/ip4/1.2.3.4/tcp/80/ws", "", "0401020304" "060050" "dd03"},
      {"/ip4/1.2.3.4/tcp/443/tls/ws", "", "0401020304" "0601bb" "c003" "dd03"},
      {"/ip4/1.2.3.4/tcp/443/wss", "", "0401020304" "0601bb" "de03"},
      {"/ip4/1.2.3.4/tcp/1/noise", "", "0401020304" "060001" "c603"},
      {"/p2p/" + PEER, "", "a503" + peer_len + peer_hex},
      {"/ipfs/" + PEER, "/p2p/" + PEER, "a503" + peer_len + peer_hex},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + PEER + "/p2p-circuit", "", "0401020304060001a503" + peer_len + peer_hex + "a202"},
      {"/ip4/1.2.3.4/tcp/1/", "/ip4/1.2.3.4/tcp/1", "0401020304060001"},
  };
  // Each case goes text to bytes and back: parse, print, compare bytes, decode the bytes, then
  // check that the decoded address prints the same and equals the parsed one.
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    // The /ipfs alias, the uppercase uncompressed IPv6 and the trailing slash print differently
    // from their input; every other case prints its input unchanged.
    std::string canonical = c.canonical.empty() ? c.text : c.canonical;
    EXPECT_EQ(a->to_string(), canonical);
    EXPECT_EQ(hex_encode(a->bytes()), c.hex) << c.text;
    // hex_decode is dereferenced without a check because every hex string in the table is well
    // formed.
    auto b = Multiaddr::from_bytes(*hex_decode(c.hex));
    ASSERT_TRUE(b) << c.text << ": " << b.error();
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(b->to_string(), canonical);
    // Parsing the canonical text must give the same address, so canonical output is itself
    // accepted input.
    EXPECT_EQ(Multiaddr::parse(canonical), *a);
  }
  // Every protocol of the table appears above.
  std::set<Proto> seen;
  // A second pass collects every Proto that appears in any case; the /ipfs case adds P2p, just as
  // the /p2p case does.
  for (const auto& c : cases) {
    auto a = *Multiaddr::parse(c.text);
    for (const auto& comp : a.components()) seen.insert(comp.proto);
  }
  // Equal counts mean every table entry has a case, provided parse yields only protocols listed in
  // PROTOCOLS.
  EXPECT_EQ(seen.size(), PROTOCOLS.size());
}

// The published cases of the reference multiaddr implementation's suite, for the
// protocols we speak: text to binary, text that must parse, text that must not.
TEST(Multiaddr, PublishedCases) {
  // Each text is paired with the exact hex it must encode to. The third shows that components
  // simply concatenate: an ip4/udp pair followed by an ip4/tcp pair.
  const std::pair<std::string_view, std::string_view> binary[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
      {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "047f000001910204d2047f0000010610e1"},
  };
  for (const auto& [text, hex] : binary) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(hex_encode(a->bytes()), hex) << text;
  }
  // Only acceptance and a binary round trip are checked here, not the printed text. Several
  // entries start with a component other than an address, so parse imposes no order on components.
  const std::string_view good[] = {
      "/ip4/1.2.3.4",
      "/ip4/0.0.0.0",
      "/ip6/::1",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21",
      "/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21/udp/1234/quic",
      "/ip6zone/x/ip6/fe80::1",
      "/ip6zone/x%y/ip6/fe80::1",
      "/ip6zone/x%y/ip6/::",
      "/ip6zone/x/ip6/fe80::1/udp/1234/quic",
      "/udp/0",
      "/tcp/0",
      "/udp/1234",
      "/tcp/1234",
      "/udp/65535",
      "/tcp/65535",
      "/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
      "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
      "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/tcp/1234",
      "/ip4/127.0.0.1/udp/1234",
      "/ip4/127.0.0.1/udp/0",
      "/ip4/127.0.0.1/tcp/1234",
      "/ip4/127.0.0.1/tcp/1234/",
      "/ip4/127.0.0.1/udp/1234/quic",
      "/ip4/127.0.0.1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
      "/ip4/127.0.0.1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/tcp/1234",
  };
  for (auto text : good) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(Multiaddr::from_bytes(a->bytes()), *a) << text;
  }
  // Each must be refused: a protocol that needs a value but has none or an empty one, a value of
  // the wrong kind, a port above 65535, or /quic given a value.
  const std::string_view bad[] = {
      "/ip4",
      "/ip4/::1",
      "/ip4/fdpsofodsajfdoisa",
      "/ip6",
      "/ip6zone",
      "/ip6zone/",
      "/ip6zone//ip6/fe80::1",
      "/udp",
      "/tcp",
      "/udp/65536",
      "/tcp/65536",
      "/quic/65536",
      "/ip4/127.0.0.1/udp/jfodsajfidosajfoidsa",
      "/ip4/127.0.0.1/udp",
      "/ip4/127.0.0.1/tcp/jfodsajfidosajfoidsa",
      "/ip4/127.0.0.1/tcp",
      "/ip4/127.0.0.1/quic/1234",
      "/ip4/127.0.0.1/ipfs",
      "/ip4/127.0.0.1/ipfs/tcp",
      "/ip4/127.0.0.1/p2p",
      "/ip4/127.0.0.1/p2p/tcp",
  };
  for (auto text : bad) EXPECT_FALSE(Multiaddr::parse(text)) << text;
}

// Beyond the cases above: empty text, a missing leading slash, leading zeros in an ip4 byte or a
// port, a negative port, a zone suffix inside /ip6, an empty /dns4 name and an empty segment
// between components.
TEST(Multiaddr, RefusesMalformedText) {
  std::string_view bad[] = {
      "",
      "ip4/1.2.3.4",
      "/",
      "/ip4",
      "/ip4/256.1.1.1",
      "/ip4/1.2.3",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/",
      "/ip4/1.2.3.4/tcp/08",
      "/ip6/1.2.3.4",
      "/ip6/::1%eth0",
      "/dns4//tcp/1",
      "/p2p/notapeer",
      "/unknown/1",
      "/ip4/1.2.3.4//tcp/1",
  };
  for (auto text : bad) EXPECT_FALSE(Multiaddr::parse(text)) << text;
}

// Binary must be refused when a value runs past the end, a code is unknown or cut short, a name is
// empty or holds a slash, or a p2p value is malformed.
TEST(Multiaddr, RefusesMalformedBinary) {
  std::string_view bad[] = {
      "",
      "04010203",            // ip4 value truncated
      "0401020304" "06",     // tcp value missing
      "ff7f",                // unknown code
      "35" "05" "6162",      // dns length beyond the end
      "35" "00",             // empty name
      "35" "03" "612f62",    // name with '/'
      "a503" "04" "12020102",// p2p with a malformed multihash
      "80",                  // truncated code
  };
  // Every hex string here is valid hex, so only from_bytes can fail.
  for (auto h : bad) EXPECT_FALSE(Multiaddr::from_bytes(*hex_decode(h))) << h;
}

// Builds an address with and without a peer id and checks the helpers against each other.
TEST(Multiaddr, PeerIdHelpersAndEquality) {
  auto peer = *PeerId::parse(PEER);
  auto base = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");
  // with_p2p returns an extended copy and leaves base unchanged, so base is reused below.
  auto full = base.with_p2p(peer);
  EXPECT_EQ(full.to_string(), "/ip4/10.0.0.1/tcp/4001/p2p/" + PEER);
  EXPECT_EQ(full.peer_id(), peer);
  EXPECT_EQ(full.without_p2p(), base);
  // without_p2p on an address with no /p2p component returns it unchanged.
  EXPECT_EQ(base.without_p2p(), base);
  EXPECT_FALSE(base.peer_id());
  EXPECT_EQ(full.components().back().value_text(), PEER);
  // Component 1 is the tcp component, and port() yields its value.
  EXPECT_EQ(base.components()[1].port(), 4001);
  // The /ipfs alias and /p2p encode to the same bytes, and == compares bytes.
  EXPECT_EQ(*Multiaddr::parse("/ipfs/" + PEER), *Multiaddr::parse("/p2p/" + PEER));
  EXPECT_NE(base, *Multiaddr::parse("/ip4/10.0.0.1/tcp/4002"));
  // Equal addresses must hash equally, as unordered containers require.
  EXPECT_EQ(std::hash<Multiaddr>{}(base), std::hash<Multiaddr>{}(*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")));
  EXPECT_TRUE(Multiaddr().empty());
}

}  // namespace
}  // namespace kelvo::net
