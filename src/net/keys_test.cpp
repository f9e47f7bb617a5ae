/*
 * Tests pin encodings and signatures to fixed vectors: base58, base32 and unsigned varints, the
 * byte-exact Ed25519 protobuf forms, a known signature from a fixed seed, and peer ids in base58
 * and CID text. Each refusal case is a named or commented input that must decode to nothing, so a
 * parser that is too lenient shows up by the name of the case.
 */
#include <gtest/gtest.h>

#include "net/encoding.h"
#include "net/keys.h"
#include "net/peer_id.h"

namespace kelvo::net {
namespace {

// Dereferences without a check, so every literal passed in must be valid hex.
Bytes hex(std::string_view s) { return *hex_decode(s); }

// RFC 8032 test 1: a fixed seed whose public key and signature are published.
constexpr std::string_view SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view EMPTY_MESSAGE_SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// from_seed is deterministic, so every test using this keypair sees the same public key and
// signatures.
Keypair fixed_keypair() {
  auto seed = hex(SEED);
  return *Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(Encoding, Base58AndVarintVectors) {
  EXPECT_EQ(base58_encode(as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(base58_encode(hex("0000287fb4cd")), "11233QC4");
  EXPECT_EQ(*base58_decode("11233QC4"), hex("0000287fb4cd"));
  EXPECT_FALSE(base58_decode("0OIl"));  // letters outside the alphabet
  EXPECT_EQ(base32_encode(as_bytes("foobar")), "mzxw6ytboi");
  EXPECT_EQ(*base32_decode("mzxw6ytboi"), Bytes(as_bytes("foobar").begin(), as_bytes("foobar").end()));

  // Varints carry the low seven bits first, with the top bit marking that more bytes follow: ac02
  // is 0x2c + 2 * 128 = 300. The refused cases are a redundant zero final group, a missing final
  // byte and an over-long run.
  struct Case {
    std::string_view bytes;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"00", 0}, {"7f", 127}, {"8001", 128}, {"ff01", 255}, {"ac02", 300},
      {"8000", std::nullopt},                 // not minimal
      {"80", std::nullopt},                   // truncated
      {"ffffffffffffffffff01", std::nullopt}, // more than nine bytes
  };
  for (const auto& c : cases) {
    auto in = hex(c.bytes);
    std::size_t pos = 0;
    EXPECT_EQ(read_uvarint(in, pos), c.value) << c.bytes;
    // Only accepted values are re-encoded; getting the same bytes back shows the writer also
    // produces the minimal form.
    if (c.value) {
      Bytes out;
      append_uvarint(out, *c.value);
      EXPECT_EQ(out, in);
    }
  }
}

TEST(Keys, FixedSeedEncodingsAndSignature) {
  auto kp = fixed_keypair();
  EXPECT_EQ(hex_encode(kp.public_key().bytes), PUBLIC);
  EXPECT_EQ(hex_encode(kp.public_key().to_protobuf()), "08011220" + std::string(PUBLIC));
  EXPECT_EQ(hex_encode(kp.to_protobuf()), "08011240" + std::string(SEED) + std::string(PUBLIC));
  // Ed25519 signing is deterministic, so the signature of the empty message can be compared byte
  // for byte with the published one.
  auto sig = kp.sign({});
  EXPECT_EQ(hex_encode(sig), EMPTY_MESSAGE_SIGNATURE);
  EXPECT_TRUE(kp.public_key().verify({}, sig));
  // One flipped bit must fail verification, and a 63-byte signature is refused by the length check
  // before libsodium is reached.
  sig[5] ^= 1;
  EXPECT_FALSE(kp.public_key().verify({}, sig));
  EXPECT_FALSE(kp.public_key().verify({}, std::span(sig).first(63)));
}

TEST(Keys, ProtobufRoundTripAndRefusals) {
  auto kp = Keypair::generate();
  auto back = Keypair::from_protobuf(kp.to_protobuf());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret, kp.secret);
  EXPECT_EQ(PublicKey::from_protobuf(kp.public_key().to_protobuf()), kp.public_key());

  std::string pub = "08011220" + std::string(PUBLIC);
  std::string priv = "08011240" + std::string(SEED) + std::string(PUBLIC);
  std::string wrong_public = std::string(PUBLIC);
  // Changing the first hex digit alters the public half, so it no longer matches the key the seed
  // derives.
  wrong_public[0] = 'e';
  // The short key keeps its length byte consistent at 0x1f = 31, so only the 32-byte rule rejects
  // it. The trailing field makes three fields, which the two-field rule refuses.
  struct Case {
    std::string name;
    std::string hex;
  } bad_public[] = {
      {"secp256k1 type", "08021220" + std::string(PUBLIC)},
      {"short key", "0801121f" + std::string(PUBLIC.substr(2))},
      {"missing type", "1220" + std::string(PUBLIC)},
      {"trailing field", pub + "1800"},
      {"truncated", pub.substr(0, pub.size() - 2)},
      {"empty", ""},
  };
  for (const auto& c : bad_public) EXPECT_FALSE(PublicKey::from_protobuf(hex(c.hex))) << c.name;
  // The private decoder must also refuse a 32-byte payload and a whole public-key message, not
  // just a mismatched public half.
  Case bad_private[] = {
      {"public half does not match the seed", "08011240" + std::string(SEED) + wrong_public},
      {"32-byte data", "08011220" + std::string(SEED)},
      {"public key message", pub},
      {"truncated", priv.substr(0, priv.size() - 2)},
  };
  for (const auto& c : bad_private) EXPECT_FALSE(Keypair::from_protobuf(hex(c.hex))) << c.name;
}

TEST(PeerIds, IdentityMultihashOfEd25519Key) {
  auto kp = fixed_keypair();
  auto id = PeerId::from_public_key(kp.public_key());
  // An identity multihash: code 00, then length 0x24 = 36, which covers the 4-byte protobuf header
  // and the 32-byte key.
  EXPECT_EQ(hex_encode(id.bytes()), "002408011220" + std::string(PUBLIC));
  auto text = id.to_base58();
  EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
  EXPECT_EQ(PeerId::parse(text), id);
  EXPECT_EQ(id.public_key(), kp.public_key());
  // The same id written as a CIDv1 (libp2p-key codec, base32 multibase).
  Bytes cid = {0x01, 0x72};
  cid.insert(cid.end(), id.bytes().begin(), id.bytes().end());
  EXPECT_EQ(PeerId::parse("b" + base32_encode(cid)), id);
  // Codec 0x70 in place of 0x72 must be refused, even though the multihash inside is valid.
  Bytes dag_pb_cid = {0x01, 0x70};
  dag_pb_cid.insert(dag_pb_cid.end(), id.bytes().begin(), id.bytes().end());
  EXPECT_FALSE(PeerId::parse("b" + base32_encode(dag_pb_cid)));
}

TEST(PeerIds, HashedIdsAndRefusals) {
  auto sha = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha);
  // A hashed id carries no key, so public_key is empty, and to_base58 must reproduce the parsed
  // text exactly.
  EXPECT_EQ(sha->bytes().size(), 34u);
  EXPECT_EQ(sha->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_FALSE(sha->public_key());
  std::string_view bad[] = {
      "",
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",  // digest one byte short
      "12D3KooW0000",                                    // not base58
      "hello",
  };
  for (auto text : bad) EXPECT_FALSE(PeerId::parse(text)) << text;
  // 0x14 = 20 digest bytes are announced, but only two follow.
  EXPECT_FALSE(PeerId::from_bytes(hex("1314aabb")));  // sha2-512 code, wrong length
  // Length 3 is announced but four bytes follow, so extra trailing data is refused too.
  EXPECT_FALSE(PeerId::from_bytes(hex("0003010203ff")));  // length disagrees with the data
}

}  // namespace
}  // namespace kelvo::net
