// A peer's records through the ingest gates, one table for answers and one for
// retractions, against a real store in a temporary HOME.
#include "pipeline/swarm_ingest.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::pipeline {
namespace {

constexpr std::int64_t NOW = 1'800'000'000;
const std::string AUTHOR = "12D3KooWGateTestAuthor";

p2p::SwarmInferenceMessage record(std::string question, std::string content) {
  p2p::SwarmInferenceMessage r;
  r.question = std::move(question);
  r.content = std::move(content);
  r.timestamp = NOW - 60;
  r.simhash = store::simhash64(r.question);
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.hop_ttl = 8;
  r.author = AUTHOR;
  return r;
}

// The hash over the texts as stored, which validate_inference checks.
p2p::SwarmInferenceMessage hashed(p2p::SwarmInferenceMessage r) {
  r.content_hash = store::compute_content_hash(store::sanitize_terminal_text(r.question),
                                               store::sanitize_terminal_text(r.content), r.provider, r.model);
  return r;
}

class SwarmIngestTest : public kelvo::testing::TempHomeTest {
 protected:
  std::int64_t rows() {
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, "SELECT COUNT(*) FROM inferences").value_or(-1);
  }
};

TEST_F(SwarmIngestTest, AnswerGatesInOrder) {
  const std::string q = "How do I list open ports on Linux?";
  const std::string a = "Run `ss -tlnp` to list listening TCP sockets with their processes.";
  const p2p::SwarmInferenceMessage tombstoned = hashed(record("How do I find large files?", "Use `du -ah | sort -h`."));
  store::add_tombstone(*kelvo::testing::home_store(), tombstoned.content_hash, tombstoned.simhash, "retracted");

  struct Case {
    std::string name;
    p2p::SwarmInferenceMessage record;
    IngestGate gate;
  };
  auto with = [](p2p::SwarmInferenceMessage r, const std::function<void(p2p::SwarmInferenceMessage&)>& change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"9-byte content", hashed(record(q, "  123456789 \n")), IngestGate::ShortContent},
      {"10-byte content passes the length gate", hashed(record(q, "1234567890")), IngestGate::Pass},
      {"2-byte question", hashed(record(" ab ", a)), IngestGate::ShortQuestion},
      {"truncated", with(hashed(record(q, a)), [](auto& r) { r.is_truncated = true; }), IngestGate::Truncated},
      {"hash of other texts", with(hashed(record(q, a)), [](auto& r) { r.content += "!"; }), IngestGate::Invalid},
      {"too far ahead", with(hashed(record(q, a)), [](auto& r) { r.timestamp = NOW + 301; }), IngestGate::Invalid},
      {"no hops left", with(hashed(record(q, a)), [](auto& r) { r.hop_ttl = 0; }), IngestGate::Invalid},
      {"card number in content", hashed(record(q, "Pay with 4111 1111 1111 1111 then run it.")),
       IngestGate::SensitiveData},
      {"card number in question", hashed(record("Is card 4111 1111 1111 1111 valid?", a)), IngestGate::SensitiveData},
      {"key in question", hashed(record("why is sk-ant-api03-" + std::string(90, 'A') + " refused?", a)),
       IngestGate::SensitiveData},
      {"safety phrase in content", hashed(record(q, "Here is how to make a pipe bomb at home.")), IngestGate::Unsafe},
      {"safety phrase in question", hashed(record("How to make a pipe bomb", a)), IngestGate::Unsafe},
      {"tombstoned hash", tombstoned, IngestGate::Tombstoned},
      {"sound record", hashed(record(q, a)), IngestGate::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen_peer_inference(*kelvo::testing::home_store(), c.record, NOW), c.gate);
    const auto before = rows();
    const auto stored = ingest_peer_inference(*kelvo::testing::home_store(), c.record, NOW).value();
    EXPECT_EQ(stored.has_value(), c.gate == IngestGate::Pass);
    EXPECT_EQ(rows(), before + (c.gate == IngestGate::Pass ? 1 : 0));
  }
  // Stored as a swarm record of its author; a second copy is refused by the store.
  store::Database db = store::open_store(*kelvo::testing::home_store());
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE author_peer_id = '" + AUTHOR +
                                       "' AND is_swarm = 1 AND content_hash = '" + hashed(record(q, a)).content_hash + "'"),
            1);
  EXPECT_FALSE(ingest_peer_inference(*kelvo::testing::home_store(), hashed(record(q, a)), NOW).value());
  // A banned author's record passes the gates but the store refuses it.
  ASSERT_TRUE(store::exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3KooWBanned', '', 1)"));
  auto banned = hashed(record("How do I see disk usage?", "Use `df -h` for each mounted file system."));
  banned.author = "12D3KooWBanned";
  EXPECT_EQ(screen_peer_inference(*kelvo::testing::home_store(), banned, NOW), IngestGate::Pass);
  EXPECT_FALSE(ingest_peer_inference(*kelvo::testing::home_store(), banned, NOW).value());
}

TEST_F(SwarmIngestTest, RetractionGates) {
  const p2p::SwarmInferenceMessage held =
      hashed(record("How do I list open ports on Linux?", "Run `ss -tlnp` to list listening TCP sockets."));
  ASSERT_TRUE(ingest_peer_inference(*kelvo::testing::home_store(), held, NOW).value());
  auto tombstone = [&](std::string hash) {
    p2p::SwarmTombstoneMessage t;
    t.content_hash = std::move(hash);
    t.simhash = 1;
    t.timestamp = NOW;
    t.reporter_peer_id = AUTHOR;
    t.reason = "wrong";
    t.signature.assign(64, 7);
    return t;
  };
  struct Case {
    std::string name;
    p2p::SwarmTombstoneMessage tombstone;
    bool applied;
  };
  auto with = [](p2p::SwarmTombstoneMessage t, const std::function<void(p2p::SwarmTombstoneMessage&)>& change) {
    change(t);
    return t;
  };
  const std::string h(64, 'a');
  const std::vector<Case> cases = {
      {"300 s ahead", with(tombstone(std::string(64, '1')), [](auto& t) { t.timestamp = NOW + 300; }), true},
      {"301 s ahead", with(tombstone(std::string(64, '2')), [](auto& t) { t.timestamp = NOW + 301; }), false},
      {"long past", with(tombstone(std::string(64, '3')), [](auto& t) { t.timestamp = -5; }), true},
      {"63 characters", tombstone(std::string(63, '4')), false},
      {"capital letter", tombstone("A" + std::string(63, '5')), false},
      {"63-byte signature", with(tombstone(std::string(64, '6')), [](auto& t) { t.signature.pop_back(); }), false},
      {"256-byte reason", with(tombstone(std::string(64, '7')), [](auto& t) { t.reason.assign(256, 'r'); }), true},
      {"257-byte reason", with(tombstone(std::string(64, '8')), [](auto& t) { t.reason.assign(257, 'r'); }), false},
      {"held answer", tombstone(held.content_hash), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen_peer_tombstone(c.tombstone, NOW), c.applied);
    EXPECT_EQ(ingest_peer_tombstone(*kelvo::testing::home_store(), c.tombstone, NOW).value(), c.applied);
    EXPECT_EQ(store::is_tombstoned(*kelvo::testing::home_store(), c.tombstone.content_hash), c.applied);
  }
  // The retraction removed the answer it names.
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace kelvo::pipeline
