#include "pipeline/query.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/lookup.h"
#include "store/meta.h"
#include "store/records.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::pipeline {
namespace {

class QueryRoadTest : public kelvo::testing::TempHomeTest {
 protected:
  std::int64_t rows() {
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, "SELECT COUNT(*) FROM inferences").value_or(-1);
  }
  std::int64_t profile_rows() {
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, "SELECT COUNT(*) FROM profile").value_or(-1);
  }
};

TEST_F(QueryRoadTest, RefusalsBeforeAnythingIsTouched) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string q512, q513;
  for (int i = 0; i < 170; ++i) q512 += euro;
  q512 += "ab";
  q513 = q512 + "c";
  std::string two_hundred_euros;
  for (int i = 0; i < 200; ++i) two_hundred_euros += euro;
  struct Case {
    std::string question;
    std::string error;  // empty: passes the length and screening checks
  } cases[] = {
      {" \t\n", "Query cannot be empty."},
      {q513, "Query too long: 513 bytes (atomic queries are capped at 512)."},
      {two_hundred_euros, "Query too long: 600 bytes (atomic queries are capped at 512)."},
      {"my card is 4111 1111 1111 1111, is it valid?",
       "DLP Blocked: Sensitive data detected (Credit Card Number). Query not sent."},
      // A key split by an escape sequence is screened as it would be stored.
      {"why does sk-ant-\x1b[0mapi03-abcdefghijklmnopqrstuvwxyz0123 fail?",
       "DLP Blocked: Sensitive data detected (Anthropic API Key). Query not sent."},
  };
  for (const auto& c : cases) {
    auto r = run_query(c.question, nullptr, kelvo::testing::home_store());
    ASSERT_FALSE(r) << c.question;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(profile_rows(), 0);  // nothing recorded for refused questions
  EXPECT_EQ(rows(), 0);

  // Exactly 512 bytes passes the length check (and then needs a key).
  auto r = run_query(q512, nullptr, kelvo::testing::home_store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("API Key Required: ", 0), 0u) << r.error();
}

TEST_F(QueryRoadTest, NoKeyNamesTheProviderItsVariableAndTheThreshold) {
  auto r = run_query("How do I rebase a branch onto main?", nullptr, kelvo::testing::home_store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "API Key Required: No cached answer reached threshold (85%) in P2P swarm, and no API key is configured "
            "for OpenAI.\nConfigure via `kelvo` settings or export OPENAI_API_KEY=\"...\"");
  EXPECT_EQ(profile_rows(), 1);  // the question's fingerprint is in the profile
}

TEST_F(QueryRoadTest, CachedRowsAnswerFromL1WithTheirLabels) {
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), "How do I list hidden files in a directory?",
                                      "Use `ls -a` to include dot files.", 0, "OpenAI", "gpt-4o", std::nullopt, false,
                                      false, ""));
  auto own = run_query("  How do I list hidden files in a directory?  ", nullptr, kelvo::testing::home_store());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->source, "L1 (local SQLite)");
  EXPECT_EQ(own->similarity, 100.0);
  EXPECT_FALSE(own->is_swarm);

  const std::string q = "What does the Rust borrow checker enforce at compile time?";
  const std::string c = "It enforces that references never outlive their data.";
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), q, c, 0, "Anthropic", "claude", std::nullopt, true, false, ""));
  auto swarm = run_query(q, nullptr, kelvo::testing::home_store());
  ASSERT_TRUE(swarm) << swarm.error();
  EXPECT_EQ(swarm->source, "L2 (swarm cached)");
  EXPECT_TRUE(swarm->is_swarm);
  EXPECT_EQ(swarm->content, c);
}

}  // namespace
}  // namespace kelvo::pipeline
