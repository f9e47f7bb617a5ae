/*
 * Pins the signing layouts to golden bytes, then checks each field's place in or out of the
 * signature with tables of one-field mutations. It also checks that a wrong key or signature
 * length fails, that proofs of work are bound to key and hash, and that the validate_* boundaries
 * hold on each side. Fixtures build records that pass validation, with their simhash and content
 * hash computed from their own texts. Each case starts from a fresh fixture, so cases do not
 * affect one another.
 */
#include "p2p/signing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "p2p/pow.h"
#include "p2p/pow_search.h"
#include "store/fingerprint.h"

namespace kelvo::p2p {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The same fill byte always gives the same keypair, so key_from(2) and key_from(3) are two
// distinct but repeatable keys.
net::Keypair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return *net::Keypair::from_seed(seed);
}

// Serves as a well-formed content hash where only its bytes matter: the tombstone layout and the
// proof-of-work tests.
const std::string HASH64(64, 'a');

// The content hash is computed last, after every text it covers is set; the timestamp equals the
// NOW used in the acceptance test, and hop_ttl 8 lies inside 1 to 16.
SwarmInferenceMessage good_inference() {
  SwarmInferenceMessage r;
  r.question = "how do tides work?";
  r.content = "The moon's gravity pulls the oceans into two bulges.";
  r.timestamp = 1'700'000'000;
  r.simhash = store::simhash64(r.question);
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.content_hash = inference_content_hash(r);
  r.hop_ttl = 8;
  return r;
}

SwarmQueryResponse good_response() {
  SwarmQueryResponse r;
  r.request_id = "0123456789abcdef";
  r.responder_peer_id = "12D3KooWresponder";
  r.question = "how do tides work?";
  r.content = "The moon's gravity pulls the oceans into two bulges.";
  r.simhash = store::simhash64(r.question);
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.content_hash = response_content_hash(r);
  return r;
}

SwarmQueryRequest good_query() {
  SwarmQueryRequest r;
  r.request_id = "0123456789abcdef";
  r.asker_peer_id = "12D3KooWasker";
  r.question = "how do tides work?";
  r.simhash = store::simhash64(r.question);
  r.min_similarity = 85.0f;
  return r;
}

TEST(SigningBytes, GoldenLayouts) {
  // Aggregate order: request_id "ab", asker "P", question "why?", simhash 1, min_similarity 85,
  // signature {9, 9}, which is not in the bytes.
  SwarmQueryRequest q{"ab", "P", "why?", 1, 85.0f, {9, 9}};
  EXPECT_EQ(query_signing_bytes(q),
            bytes_of({0x02, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x04, 0, 0, 0, 0, 0, 0, 0,
                      0x77, 0x68, 0x79, 0x3f, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xaa, 0x42}));
  // 43 = (8 + 2) + (8 + 1) + (8 + 4) for the three texts, plus 8 for simhash and 4 for
  // min_similarity.
  EXPECT_EQ(query_signing_bytes(q).size(), 43u);

  // Fields: content hash, simhash 1, timestamp 1, reporter "me", reason "x"; "me" is absent from
  // the bytes, and the size is 64 + 8 + 8 + 1 = 81.
  SwarmTombstoneMessage t{HASH64, 1, 1, "me", "x", {}};
  EXPECT_EQ(tombstone_signing_bytes(t),
            concat({text_bytes(HASH64), bytes_of({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), text_bytes("x")}));
  EXPECT_EQ(tombstone_signing_bytes(t).size(), 81u);

  const auto ff = bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // Through the uint64 cast, -1 becomes eight 0xff bytes in big-endian order.
  t.timestamp = -1;
  EXPECT_EQ(tombstone_signing_bytes(t),
            concat({text_bytes(HASH64), bytes_of({0, 0, 0, 0, 0, 0, 0, 1}), ff, text_bytes("x")}));

  // Fields in order: question, content, timestamp -1, simhash 2, provider, model, content hash,
  // hop_ttl 8, is_truncated, pow "5", signature, author. The expected bytes put timestamp and
  // simhash after model, and leave out hop_ttl, is_truncated, pow and author.
  SwarmInferenceMessage i{"q", "c", -1, 2, "p", "m", "h", 8, false, "5", {}, ""};
  const auto one = bytes_of({1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(inference_signing_bytes(i),
            concat({one, text_bytes("q"), one, text_bytes("c"), one, text_bytes("p"), one, text_bytes("m"), ff,
                    bytes_of({2, 0, 0, 0, 0, 0, 0, 0}), one, text_bytes("h")}));

  // simhash 0x0102 is written little-endian as 02 01 followed by six zeros; responder "peer" and
  // pow "7" do not appear.
  SwarmQueryResponse r{"r", "peer", "q", "c", 0x0102, "p", "m", "h", "7", {}};
  EXPECT_EQ(response_signing_bytes(r),
            concat({one, text_bytes("r"), one, text_bytes("q"), one, text_bytes("c"), one, text_bytes("p"), one,
                    text_bytes("m"), bytes_of({2, 1, 0, 0, 0, 0, 0, 0}), one, text_bytes("h")}));
}

// Changing a covered field breaks the signature; the fields left out may change freely.
template <class Record>
struct Mutation {
  // Named in the failure message so the failing field can be seen.
  const char* field;
  std::function<void(Record&)> change;
  // True when the change must make verification fail, false when it must still pass.
  bool covered;
};

TEST(Signatures, EachFieldIsCoveredOrLeftOut) {
  const auto key = key_from(1);
  const auto pub = key.public_key();

  const Mutation<SwarmQueryRequest> query_cases[] = {
      {"request_id", [](auto& r) { r.request_id += "x"; }, true},
      {"asker_peer_id", [](auto& r) { r.asker_peer_id += "x"; }, true},
      {"question", [](auto& r) { r.question += "x"; }, true},
      {"simhash", [](auto& r) { r.simhash ^= 1; }, true},
      {"min_similarity", [](auto& r) { r.min_similarity = std::nextafter(r.min_similarity, 0.0f); }, true},
  };
  // Signs a fresh record and asserts it verifies before the change, so a failure afterwards can
  // only come from the mutation.
  for (const auto& c : query_cases) {
    auto r = good_query();
    sign_query(r, key);
    ASSERT_TRUE(verify_query_signature(r, pub));
    c.change(r);
    EXPECT_EQ(verify_query_signature(r, pub), !c.covered) << "query " << c.field;
  }

  const Mutation<SwarmInferenceMessage> inference_cases[] = {
      {"question", [](auto& r) { r.question += "x"; }, true},
      {"content", [](auto& r) { r.content += "x"; }, true},
      {"provider", [](auto& r) { r.provider += "x"; }, true},
      {"model", [](auto& r) { r.model += "x"; }, true},
      {"timestamp", [](auto& r) { r.timestamp += 1; }, true},
      {"simhash", [](auto& r) { r.simhash ^= 1ull << 63; }, true},
      {"content_hash", [](auto& r) { r.content_hash[0] = 'f'; }, true},
      {"hop_ttl", [](auto& r) { r.hop_ttl = 3; }, false},
      {"is_truncated", [](auto& r) { r.is_truncated = true; }, false},
      {"pow", [](auto& r) { r.pow = "12345"; }, false},
      {"author", [](auto& r) { r.author = "12D3KooWsomeone"; }, false},
  };
  for (const auto& c : inference_cases) {
    auto r = good_inference();
    sign_inference(r, key);
    ASSERT_TRUE(verify_inference_signature(r, pub));
    c.change(r);
    EXPECT_EQ(verify_inference_signature(r, pub), !c.covered) << "inference " << c.field;
  }

  const Mutation<SwarmQueryResponse> response_cases[] = {
      {"request_id", [](auto& r) { r.request_id += "x"; }, true},
      {"question", [](auto& r) { r.question += "x"; }, true},
      {"content", [](auto& r) { r.content += "x"; }, true},
      {"provider", [](auto& r) { r.provider += "x"; }, true},
      {"model", [](auto& r) { r.model += "x"; }, true},
      {"simhash", [](auto& r) { r.simhash ^= 2; }, true},
      {"content_hash", [](auto& r) { r.content_hash += "0"; }, true},
      {"responder_peer_id", [](auto& r) { r.responder_peer_id = "other"; }, false},
      {"pow", [](auto& r) { r.pow = "+" + r.pow; }, false},
  };
  // Responses go through verify_query_response, so an uncovered change here must also leave the
  // proof check passing.
  for (const auto& c : response_cases) {
    auto r = good_response();
    sign_query_response(r, key);
    ASSERT_TRUE(verify_query_response(r, pub));
    c.change(r);
    EXPECT_EQ(verify_query_response(r, pub), !c.covered) << "response " << c.field;
  }

  const Mutation<SwarmTombstoneMessage> tombstone_cases[] = {
      {"content_hash", [](auto& r) { r.content_hash[5] = 'b'; }, true},
      {"simhash", [](auto& r) { r.simhash += 1; }, true},
      {"timestamp", [](auto& r) { r.timestamp = -r.timestamp; }, true},
      {"reason", [](auto& r) { r.reason += "!"; }, true},
      {"reporter_peer_id", [](auto& r) { r.reporter_peer_id = "someone else"; }, false},
  };
  for (const auto& c : tombstone_cases) {
    // Built inline because no fixture exists for tombstones; -timestamp in its cases changes the
    // sign, which alters every big-endian byte.
    SwarmTombstoneMessage r{HASH64, 77, 1'700'000'000, "me", "spam", {}};
    sign_tombstone(r, key);
    ASSERT_TRUE(verify_tombstone_signature(r, pub));
    c.change(r);
    EXPECT_EQ(verify_tombstone_signature(r, pub), !c.covered) << "tombstone " << c.field;
  }
}

TEST(Signatures, WrongLengthOrWrongKeyFails) {
  const auto key = key_from(2);
  const auto other = key_from(3).public_key();
  auto q = good_query();
  sign_query(q, key);
  auto i = good_inference();
  sign_inference(i, key);
  auto r = good_response();
  sign_query_response(r, key);
  SwarmTombstoneMessage t{HASH64, 1, 1, "me", "x", {}};
  sign_tombstone(t, key);
  // 64 matches SIGNATURE_BYTES, which the length cases below step around.
  EXPECT_EQ(q.signature.size(), 64u);

  EXPECT_FALSE(verify_query_signature(q, other));
  EXPECT_FALSE(verify_inference_signature(i, other));
  EXPECT_FALSE(verify_tombstone_signature(t, other));
  EXPECT_FALSE(verify_query_response(r, other));

  // 63 and 65 sit one byte on either side of the accepted length, and 0 checks an empty signature;
  // resize pads with zeros or truncates.
  for (const int len : {0, 63, 65}) {
    auto resize = [&](std::vector<std::uint8_t> sig) {
      sig.resize(static_cast<std::size_t>(len), 0);
      return sig;
    };
    auto q2 = q;
    q2.signature = resize(q.signature);
    auto i2 = i;
    i2.signature = resize(i.signature);
    auto r2 = r;
    r2.signature = resize(r.signature);
    auto t2 = t;
    t2.signature = resize(t.signature);
    EXPECT_FALSE(verify_query_signature(q2, key.public_key())) << len;
    EXPECT_FALSE(verify_inference_signature(i2, key.public_key())) << len;
    EXPECT_FALSE(verify_query_response(r2, key.public_key())) << len;
    EXPECT_FALSE(verify_tombstone_signature(t2, key.public_key())) << len;
  }
}

TEST(Signatures, ResponseProofMustBeBoundToTheSignersKey) {
  const auto a = key_from(4), b = key_from(5);
  auto r = good_response();
  const std::string nonce_a = solve_pow(a.public_key().to_protobuf(), r.content_hash, RESPONSE_POW_DIFFICULTY);
  const std::string nonce_b = solve_pow(b.public_key().to_protobuf(), r.content_hash, RESPONSE_POW_DIFFICULTY);
  // If both keys had the same nonce the swap below would test nothing.
  ASSERT_NE(nonce_a, nonce_b);
  // Every nonce below a key's smallest one fails for that key: the smaller nonce, carried
  // with a valid signature of the other key, must be refused.
  const bool a_smaller = std::stoull(nonce_a) < std::stoull(nonce_b);
  // The signer is the key with the larger nonce, so the nonce carried after the swap is below the
  // signer's own smallest one and must fail.
  const auto& signer = a_smaller ? b : a;
  sign_query_response(r, signer);
  ASSERT_TRUE(verify_query_response(r, signer.public_key()));
  r.pow = a_smaller ? nonce_a : nonce_b;
  EXPECT_FALSE(verify_query_response(r, signer.public_key()));
  // An empty proof is refused as well.
  r.pow = "";
  EXPECT_FALSE(verify_query_response(r, signer.public_key()));
}

// The smallest 24-bit nonce for key_from(6) and 64 letters a, found once with solve_pow.
constexpr const char* PUBLISH_NONCE = "23852766";

TEST(Signatures, PublishProofNeeds24Bits) {
  const auto key = key_from(6).public_key();
  const auto encoding = key.to_protobuf();
  // The proof input is this 36-byte public-key encoding, not the raw key.
  ASSERT_EQ(encoding.size(), 36u);
  EXPECT_EQ(std::vector<std::uint8_t>(encoding.begin(), encoding.begin() + 4), bytes_of({0x08, 0x01, 0x12, 0x20}));
  const std::string n16 = solve_pow(encoding, HASH64, 16);
  const unsigned bits = pow_detail::pow_digest_zero_bits(encoding, HASH64, std::stoull(n16));
  // A 16-bit solution passes the 24-bit check only when its digest happens to have at least 24
  // zero bits, so the expectation follows the counted bits instead of assuming failure.
  EXPECT_EQ(verify_publish_pow(HASH64, n16, key), bits >= 24);
  EXPECT_TRUE(verify_publish_pow(HASH64, PUBLISH_NONCE, key));
  // The same nonce fails for another key or another hash, so the proof is bound to both.
  EXPECT_FALSE(verify_publish_pow(HASH64, PUBLISH_NONCE, key_from(7).public_key()));
  EXPECT_FALSE(verify_publish_pow(std::string(64, 'b'), PUBLISH_NONCE, key));
}

TEST(Acceptance, InferenceBoundaries) {
  constexpr std::int64_t NOW = 1'700'000'000;
  // Non-ASCII whitespace of two and three bytes around the content shows that trimming removes
  // more than ASCII spaces.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  struct Case {
    const char* name;
    std::function<void(SwarmInferenceMessage&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"truncated", [](auto& r) { r.is_truncated = true; }, false},
      {"content of 131072 bytes", [](auto& r) { r.content = std::string(131'072, 'x'); }, true},
      {"content of 131073 bytes", [](auto& r) { r.content = std::string(131'073, 'x'); }, false},
      {"trimmed content of 9 bytes", [&](auto& r) { r.content = nbsp + "123456789" + ideographic; }, false},
      {"trimmed content of 10 bytes", [&](auto& r) { r.content = nbsp + "1234567890" + ideographic; }, true},
      {"question of two letters in spaces", [](auto& r) { r.question = "  ab  "; }, false},
      {"question of three letters", [](auto& r) { r.question = "abc"; }, true},
      {"marker inside a code block", [](auto& r) { r.content += "\n```\n" + std::string(INCOMPLETE_ANSWER_MARKER) + "]\n```"; }, false},
      {"Turkish marker", [](auto& r) { r.content = std::string(INCOMPLETE_ANSWER_MARKER_TR) + r.content; }, false},
      {"marker without U+FE0F", [](auto& r) { r.content += "[\xE2\x9A\xA0 RESPONSE INCOMPLETE"; }, true},
      {"timestamp now+300", [](auto& r) { r.timestamp = NOW + 300; }, true},
      {"timestamp now+301", [](auto& r) { r.timestamp = NOW + 301; }, false},
      {"timestamp 0", [](auto& r) { r.timestamp = 0; }, true},
      {"timestamp negative", [](auto& r) { r.timestamp = INT64_MIN; }, true},
      {"hop_ttl 0", [](auto& r) { r.hop_ttl = 0; }, false},
      {"hop_ttl 1", [](auto& r) { r.hop_ttl = 1; }, true},
      {"hop_ttl 16", [](auto& r) { r.hop_ttl = 16; }, true},
      {"hop_ttl 17", [](auto& r) { r.hop_ttl = 17; }, false},
      {"empty content hash", [](auto& r) { r.content_hash.clear(); }, false},
      {"upper-case content hash", [](auto& r) {
         for (auto& c : r.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, false},
      {"escape sequence added, hash kept (sanitised before hashing)", [](auto& r) { r.content += "\x1b[31m"; }, true},
      {"text changed, hash kept", [](auto& r) { r.content += "!"; }, false},
  };
  // Every case starts from the same passing fixture, so each tests one boundary alone.
  for (const auto& c : cases) {
    auto r = good_inference();
    c.change(r);
    // Keep the hash in step with changed texts unless the case is about the hash.
    const std::string name = c.name;
    // Cases whose names mention the hash keep the old one on purpose; for example, adding an
    // escape sequence still passes because the hash is taken over sanitised text, while adding "!"
    // no longer matches.
    if (name.find("hash") == std::string::npos) r.content_hash = inference_content_hash(r);
    EXPECT_EQ(validate_inference(r, NOW), c.accepted) << c.name;
  }
  // now + 300 saturates instead of wrapping.
  auto r = good_inference();
  // With now at INT64_MAX the latest allowed timestamp saturates at INT64_MAX, so an equal
  // timestamp is accepted.
  r.timestamp = INT64_MAX;
  EXPECT_TRUE(validate_inference(r, INT64_MAX));
}

TEST(Acceptance, ResponseChecks) {
  struct Case {
    const char* name;
    std::function<void(SwarmQueryResponse&)> change;
    // False for cases that test the hash itself; for example, "stale hash" changes the model
    // without recomputing, so the stored hash no longer matches.
    bool rehash;
    bool accepted;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, true, true},
      {"content of 131072 bytes", [](auto& r) { r.content = std::string(131'072, 'y'); }, true, true},
      {"content of 131073 bytes", [](auto& r) { r.content = std::string(131'073, 'y'); }, true, false},
      {"content of 9 bytes", [](auto& r) { r.content = " 123456789\n"; }, true, false},
      {"question of two letters", [](auto& r) { r.question = " ab "; }, true, false},
      {"marker", [](auto& r) { r.content += std::string(INCOMPLETE_ANSWER_MARKER); }, true, false},
      {"empty hash", [](auto& r) { r.content_hash.clear(); }, false, false},
      {"stale hash", [](auto& r) { r.model = "gpt-5"; }, false, false},
  };
  for (const auto& c : cases) {
    auto r = good_response();
    c.change(r);
    if (c.rehash) r.content_hash = response_content_hash(r);
    EXPECT_EQ(validate_query_response(r), c.accepted) << c.name;
  }
}

TEST(Acceptance, QueryChecks) {
  struct Case {
    const char* name;
    std::function<void(SwarmQueryRequest&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"empty request id", [](auto& r) { r.request_id.clear(); }, false},
      {"empty asker", [](auto& r) { r.asker_peer_id.clear(); }, false},
      {"short question", [](auto& r) { r.question = " ab "; r.simhash = store::simhash64(r.question); }, false},
      {"min_similarity 100", [](auto& r) { r.min_similarity = 100.0f; }, true},
      {"min_similarity above 100", [](auto& r) { r.min_similarity = std::nextafter(100.0f, 200.0f); }, false},
      {"min_similarity 0", [](auto& r) { r.min_similarity = 0.0f; }, true},
      {"min_similarity -0", [](auto& r) { r.min_similarity = -0.0f; }, true},
      {"min_similarity below 0", [](auto& r) { r.min_similarity = -std::numeric_limits<float>::denorm_min(); }, false},
      {"min_similarity NaN", [](auto& r) { r.min_similarity = std::numeric_limits<float>::quiet_NaN(); }, false},
      {"min_similarity infinity", [](auto& r) { r.min_similarity = std::numeric_limits<float>::infinity(); }, false},
      {"simhash of another question", [](auto& r) { r.simhash = store::simhash64("what is the capital of peru"); }, false},
      {"simhash of the same words in other case and spacing", [](auto& r) { r.simhash = store::simhash64("  HOW do   tides work"); }, true},
  };
  // A fresh fixture for each case; query validation has no hash to keep in step, only the simhash
  // set by the case.
  for (const auto& c : cases) {
    auto r = good_query();
    c.change(r);
    EXPECT_EQ(validate_query(r), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::p2p
