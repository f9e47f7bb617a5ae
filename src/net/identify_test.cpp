/*
 * Tests the identify message codec and its acceptance check. Messages from make_message are
 * encoded, decoded and passed to accept with the peer id derived from a deterministic key, and the
 * returned Info is compared field by field. Table-driven cases spoil one field of a sample
 * message, or feed hand-built wire bytes, and expect a refusal. A last test passes an earlier Info
 * to accept, so a push overwrites only what it carries and cannot change the key.
 */
#include "net/identify.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvo::net::identify {
namespace {

// Gives a deterministic keypair: the 32-byte seed has every byte set to n, so each n names the
// same peer on every run and different n give different peers.
Keypair key_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return *Keypair::from_seed(seed);
}

Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

// Builds a message with k's key, two listen addresses, two protocols and an observed address; the
// assertions below compare against exactly these values.
Message sample(const Keypair& k) {
  return make_message(k, "kelvo/1.0.0", "kelvo/1.0.1", {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/203.0.113.5/tcp/4001")},
                      {"/ipfs/id/1.0.0", "/meshsub/1.1.0"}, addr("/ip4/198.51.100.7/tcp/50000"));
}

TEST(Identify, RoundTripsAndAcceptsTheAuthenticatedPeer) {
  auto k = key_n(1);
  auto peer = PeerId::from_public_key(k.public_key());
  auto decoded = decode(encode(sample(k)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  auto info = accept(*decoded, peer);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->public_key, k.public_key());
  EXPECT_EQ(info->protocol_version, "kelvo/1.0.0");
  EXPECT_EQ(info->agent_version, "kelvo/1.0.1");
  EXPECT_EQ(info->listen_addrs.size(), 2u);
  EXPECT_EQ(info->listen_addrs[1], addr("/ip4/203.0.113.5/tcp/4001"));
  EXPECT_EQ(info->observed_addr, addr("/ip4/198.51.100.7/tcp/50000"));
  EXPECT_EQ(info->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/meshsub/1.1.0"}));
}

TEST(Identify, RefusesMessagesThatDoNotBelongToThePeer) {
  auto k = key_n(1);
  auto peer = PeerId::from_public_key(k.public_key());
  struct Case {
    const char* name;
    std::function<void(Message&)> spoil;
    std::string_view error;
  };
  std::vector<Case> cases = {
      {"another peer's key", [](Message& m) { m.public_key = key_n(2).public_key().to_protobuf(); }, "does not belong"},
      {"not an Ed25519 key", [](Message& m) { m.public_key = Bytes{8, 0, 18, 1, 1}; }, "not an Ed25519 key"},
      {"no key at all", [](Message& m) { m.public_key.reset(); }, "no public key"},
  };
  // Each case starts from a fresh sample, so one spoiled field never carries into the next. The
  // error text is matched as a substring, so extra wording around it does not fail the test.
  for (const auto& c : cases) {
    auto m = sample(k);
    c.spoil(m);
    auto r = accept(*decode(encode(m)), peer);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Identify, RefusesMalformedWire) {
  auto field = [](std::uint32_t n, Bytes v) {
    Bytes b;
    pb::put_bytes_field(b, n, v);
    return b;
  };
  // Writes field 6 twice in one message; the "agent twice" case expects decode to refuse the
  // repeat rather than keep either value.
  auto twice = field(6, {'a'});
  auto again = field(6, {'b'});
  twice.insert(twice.end(), again.begin(), again.end());
  // Writes field 1 as a varint; the "key as varint" case expects decode to refuse it.
  Bytes varint_key;
  pb::put_varint_field(varint_key, 1, 5);
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"truncated", {0x0a, 0x10, 0x01}},
      {"agent twice", twice},
      {"key as varint", varint_key},
      {"protocol not UTF-8", field(3, {0xc3})},
      {"oversized", field(3, Bytes(MAX_MESSAGE_BYTES, 'a'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.input).has_value()) << c.name;
  // Unparsable addresses are skipped, not fatal.
  auto k = key_n(3);
  auto m = sample(k);
  m.listen_addrs.push_back({0xff, 0xff});
  m.observed_addr = Bytes{0xff};
  auto info = accept(*decode(encode(m)), PeerId::from_public_key(k.public_key()));
  ASSERT_TRUE(info.has_value());
  // The unparsable listen address is dropped and the sample's two remain, while the unparsable
  // observed address becomes empty instead of failing accept.
  EXPECT_EQ(info->listen_addrs.size(), 2u);
  EXPECT_FALSE(info->observed_addr.has_value());
}

TEST(Identify, PushUpdatesOnlyWhatItCarries) {
  auto k = key_n(4);
  auto peer = PeerId::from_public_key(k.public_key());
  auto first = accept(sample(k), peer);
  ASSERT_TRUE(first.has_value());
  Message push;
  push.protocols = {"/ipfs/id/1.0.0", "/kelvo/kad/1.0.0"};
  // With the earlier Info as third argument, accept merges: protocols come from the push, while
  // listen addresses and agent version stay as they were in first.
  auto next = accept(push, peer, &*first);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->protocols, push.protocols);
  EXPECT_EQ(next->listen_addrs, first->listen_addrs);
  EXPECT_EQ(next->agent_version, "kelvo/1.0.1");
  // A push naming a different key is refused, even though it otherwise carries only protocols.
  push.public_key = key_n(5).public_key().to_protobuf();
  EXPECT_FALSE(accept(push, peer, &*first).has_value()) << "a push cannot swap the key";
}

}  // namespace
}  // namespace kelvo::net::identify
