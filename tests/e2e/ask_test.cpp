// A new user's first questions, as whole processes in a temporary HOME with no daemon:
// seed, ask a seeded question, ask one nothing answers, then one a provider answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/seed_rows.h"
#include "fake_provider.h"
#include "process.h"
#include "test_env.h"

namespace kelvo {
namespace {

using testing::ProcessResult;

// The fixture points every run at a socket path inside the temporary HOME, so the asks below are
// answered in their own process.
class AskTest : public testing::TempHomeTest {
 protected:
  ProcessResult kelvo(const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    // Set after the caller's variables, so a caller cannot point a run at another socket.
    env["KELVO_SOCK"] = home() + "/none.sock";
    return testing::run_process(testing::kelvo_binary(), args, env);
  }
};

// The order matters: seeding fills the store that the cached ask reads, and the provider ask's
// answer is what the final ask finds.
TEST_F(AskTest, SeedThenCachedThenNoKeyThenProvider) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);

  const auto& [question, answer] = cli::SEED_ROWS[7];
  auto cached = kelvo({"ask", "--accept-terms", std::string(question)});
  EXPECT_EQ(cached.exit_status, 0) << cached.err;
  EXPECT_EQ(cached.out, "# " + std::string(question) + "\n\n" + std::string(answer) +
                            "\n\n---\nSource: L1 (local SQLite) | Hit Rate: 100.00%\n");

  const std::string fresh = "How do I pin a transitive dependency in a Cargo workspace?";
  // The question is new to the store and no key is set, so the ask fails with exit status 1 and
  // prints nothing to standard output.
  auto no_key = kelvo({"ask", fresh});
  EXPECT_EQ(no_key.exit_status, 1);
  EXPECT_EQ(no_key.out, "");
  EXPECT_EQ(no_key.err,
            "Error: API Key Required: No cached answer reached threshold (85%) in P2P swarm, and no API key is "
            "configured for OpenAI.\nConfigure via `kelvo` settings or export OPENAI_API_KEY=\"...\"\n");

  testing::FakeProvider provider;
  const std::string content = "Add a `[patch]` or a direct `[dependencies]` entry with the exact version.";
  // One streamed chunk carries the whole answer, so the JSON content below must equal it exactly.
  provider.stream({testing::sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump())});
  const std::map<std::string, std::optional<std::string>> keyed = {
      {"KELVO_PROVIDER_ORIGIN", provider.origin()}, {"OPENAI_API_KEY", "sk-test-key"}, {"OPENAI_MODEL", "gpt-4o"}};
  auto l3 = kelvo({"ask", fresh, "--json"}, keyed);
  EXPECT_EQ(l3.exit_status, 0) << l3.err;
  EXPECT_EQ(l3.out, "{\n  \"content\": " + nlohmann::json(content).dump() + ",\n  \"question\": \"" + fresh +
                        "\",\n  \"similarity\": 100.0,\n  \"source\": \"L3 (OpenAI/gpt-4o)\"\n}\n");
  // The provider already answered this question once, so this answer comes from L1. Its request
  // count staying at 1 shows the L3 answer was stored.
  auto again = kelvo({"ask", fresh}, keyed);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("Source: L1 (local SQLite) | Hit Rate: 100.00%\n")) << again.out;
  EXPECT_EQ(provider.requests().size(), 1u);
}

}  // namespace
}  // namespace kelvo
