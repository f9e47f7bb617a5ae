// Secrets as pastes give them, through `kelvo ask` as a whole process against a fake
// provider on loopback, each case in a fresh HOME and store: a question that holds one
// never reaches the provider, and an answer that holds one is stored (and queued for
// the swarm) with the secret redacted. The data-loss unit tables cover every shape and
// form; this one checks that the command's own road reads them the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "fake_provider.h"
#include "pipeline/dlp.h"
#include "process.h"
#include "test_env.h"
#include "util/text.h"

namespace kelvo {
namespace {

const std::string KEY_BODY = "aB3dE5gH7jK9mN1pQ3sTuV5w";

struct Shape {
  std::string secret;
  std::string detector;
};

const Shape SHAPES[] = {
    {"sk-ant-api03-" + KEY_BODY, "Anthropic API Key"},
    {"AKIAIOSFODNN7EXAMPLE", "AWS Access Key"},
    {"4111 1111 1111 1111", "Credit Card Number"},
};

std::string full_width(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c > ' ' && c < 0x7F) {
      util::append_utf8(out, static_cast<char32_t>(c) + 0xFEE0);
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

struct Form {
  const char* label;
  std::string (*apply)(std::string_view);
};

const Form FORMS[] = {
    {"wrapped", [](std::string_view s) { return std::string(s.substr(0, 9)) + "\r\n" + std::string(s.substr(9)); }},
    {"full-width", full_width},
    {"percent-encoded", percent_encoded},
};

struct StoredRow {
  std::string question;
  std::string content;
  bool publish_candidate;
};

std::vector<StoredRow> stored_rows(const std::string& db_path) {
  std::vector<StoredRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT question, content, publish_candidate FROM inferences", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
      };
      rows.push_back({text(0), text(1), sqlite3_column_int64(stmt, 2) != 0});
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class PastedSecretTest : public testing::TempHomeTest {
 protected:
  // One `kelvo ask` in a HOME and store of its own, against `provider`.
  testing::ProcessResult ask(const testing::TempDir& home, const testing::FakeProvider& provider,
                             const std::string& question) {
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.path()},
        {"KELVO_DB", home.file("kelvo.db")},
        {"KELVO_SOCK", home.file("none.sock")},
        {"KELVO_PROVIDER_ORIGIN", provider.origin()},
        {"OPENAI_API_KEY", "sk-test-key"},
        {"OPENAI_MODEL", "gpt-4o"}};
    return testing::run_process(testing::kelvo_binary(), {"ask", "--accept-terms", question}, env);
  }
};

TEST_F(PastedSecretTest, QuestionsAreRefusedBeforeTheProviderAndAnswersStoredRedacted) {
  for (const Shape& shape : SHAPES) {
    for (const Form& form : FORMS) {
      const std::string pasted = form.apply(shape.secret);
      const std::string label = shape.detector + ", " + form.label;
      {
        testing::TempDir home;
        testing::FakeProvider provider;
        provider.stream({testing::sse_data(
            nlohmann::json{{"choices", {{{"delta", {{"content", "An answer that is long enough to keep."}}}}}}}
                .dump())});
        auto refused = ask(home, provider, "Why is " + pasted + " rejected by the server?");
        EXPECT_NE(refused.exit_status, 0) << label;
        EXPECT_NE(refused.err.find("DLP Blocked: Sensitive data detected (" + shape.detector + "). Query not sent."),
                  std::string::npos)
            << label << ": " << refused.err;
        EXPECT_TRUE(provider.requests().empty()) << label;
        EXPECT_TRUE(stored_rows(home.file("kelvo.db")).empty()) << label;
      }
      {
        testing::TempDir home;
        testing::FakeProvider provider;
        const std::string answer = "Set it like this: " + pasted + " and restart the service afterwards.";
        provider.stream(
            {testing::sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", answer}}}}}}}.dump())});
        auto answered = ask(home, provider, "How do I configure the payment service credentials?");
        EXPECT_EQ(answered.exit_status, 0) << label << ": " << answered.err;
        EXPECT_EQ(provider.requests().size(), 1u) << label;
        EXPECT_EQ(answered.out.find(pasted), std::string::npos) << label;
        const std::vector<StoredRow> rows = stored_rows(home.file("kelvo.db"));
        ASSERT_EQ(rows.size(), 1u) << label;
        EXPECT_EQ(rows[0].content,
                  "Set it like this: [REDACTED_" + shape.detector + "] and restart the service afterwards.")
            << label;
        // Whether or not it is queued for the swarm, nothing of the secret is kept.
        EXPECT_FALSE(pipeline::dlp_detect(rows[0].content).detected)
            << label << (rows[0].publish_candidate ? " (queued for the swarm)" : "");
      }
    }
  }
}

}  // namespace
}  // namespace kelvo
