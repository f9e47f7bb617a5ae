// ask and status as the shell sees them, against a scripted daemon on a unix socket
// (KELVO_SOCK) and, when no daemon is reached, the in-process road with a fake provider.
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "cli/ipc.h"
#include "cli/mcp.h"
#include "fake_daemon.h"
#include "fake_provider.h"
#include "store/database.h"
#include "store/meta.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::cli {
namespace {

using kelvo::testing::FakeDaemon;

// What one call of ask_command leaves behind: its exit status (-1 until the call sets it) and
// everything it wrote to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// One reply line exactly as the daemon sends it: the encoded response and the newline that ends
// it.
std::string answer_line(IpcAnswer a) { return write_ipc_response(a) + "\n"; }

// The whole output of status_command whenever no IpcStatus comes back. It is shared by the Pong
// reply, the close without a reply and the no-daemon cases below.
const std::string STOPPED =
    "Checking Kelvo service status...\n\n"
    "Status:          STOPPED (Daemon is not responding to IPC)\n"
    "\nTo start the service, run: kelvo service start\n"
    "To run in foreground, run: kelvo daemon\n";

class CommandsTest : public kelvo::testing::TempHomeTest {
 protected:
  // The socket lives under the temporary home, so every test starts with no socket file at that
  // path.
  CommandsTest() : sock_(home() + "/d.sock") {
    env_.set("KELVO_SOCK", sock_);
    // Any in-process fallback would reach this provider, so a test can see that none ran.
    env_.set("KELVO_PROVIDER_ORIGIN", provider_.origin());
    // With this key and this model, any in-process answer names its source "L3 (OpenAI/gpt-4o)",
    // as the fallback test expects.
    env_.set("OPENAI_API_KEY", "sk-test-key");
    env_.set("OPENAI_MODEL", "gpt-4o");
  }
  // Both captures start before the call and are read after it, so every byte ask_command prints
  // lands in the Outcome.
  Outcome ask(const std::vector<std::string>& args) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    o.status = ask_command(args);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  // Only standard output is captured; the cases compare everything status prints against it.
  std::string status() {
    ::testing::internal::CaptureStdout();
    status_command();
    return ::testing::internal::GetCapturedStdout();
  }
  // Opens the home store afresh and counts the rows of a table. A failed query reads as -1, which
  // no expectation of 0 accepts.
  std::int64_t count(const char* table) {
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, std::string("SELECT COUNT(*) FROM ") + table).value_or(-1);
  }
  std::string sock_;
  kelvo::testing::FakeProvider provider_;
};

TEST_F(CommandsTest, AskPrintsWhatTheDaemonRepliesAndDoesNotAskAgain) {
  // The gate must pass so that each case reaches the daemon.
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reply;  // bytes the daemon writes back
    bool reply_at_all;
    int status;
    std::string out;
    std::string err;  // exact, or a prefix when it ends with "…"
  };
  // The words are joined with single blanks and then trimmed, so "  what", "is", "a  b  " become
  // "what is a  b". That is the exact query every case expects the daemon to receive.
  const std::vector<Case> cases = {
      {"answer as text",
       {"  what", "is", "a  b  "},
       answer_line({"what is a  b", "Use it.\nTwice.", "L1 (local SQLite)", 98.4375, false}),
       true,
       0,
       "# what is a  b\n\nUse it.\nTwice.\n\n---\nSource: L1 (local SQLite) (via daemon IPC) | Hit Rate: 98.44%\n",
       ""},
      {"answer as json, options anywhere",
       {"--json", "what is a  b", "--accept-terms"},
       answer_line({"say \"hi\"", "a\tb\n\xc3\xa9", "L2 (swarm P2P)", 85.0, true}),
       true,
       0,
       "{\n  \"content\": \"a\\tb\\n\xc3\xa9\",\n  \"question\": \"say \\\"hi\\\"\",\n  \"similarity\": 85.0,\n"
       "  \"source\": \"L2 (swarm P2P) (via daemon IPC)\"\n}\n",
       ""},
      {"error reply", {"what is a  b"}, write_ipc_response(IpcError{"DLP Blocked: x"}) + "\n", true, 1, "",
       "Error: DLP Blocked: x\n"},
      {"pong reply", {"what is a  b"}, "{\"type\":\"Pong\"}\n", true, 1, "", "Error: Unexpected daemon response\n"},
      {"status reply", {"what is a  b"}, write_ipc_response(IpcStatus{true, 1, 1, 1}) + "\n", true, 1, "",
       "Error: Unexpected daemon response\n"},
      // Title-setting and screen-clearing sequences from the daemon never reach the terminal.
      {"escapes in every text of an answer",
       {"what is a  b"},
       answer_line({"q\x1b]0;owned\x07?", "a\x1b[2Jb", "L1\x1b[H", 50.0, false}),
       true,
       0,
       "# q?\n\nab\n\n---\nSource: L1 (via daemon IPC) | Hit Rate: 50.00%\n",
       ""},
      {"escapes in an error", {"what is a  b"}, write_ipc_response(IpcError{"bad\x1b]0;owned\x07 thing"}) + "\n", true,
       1, "", "Error: bad thing\n"},
  };
  // Each case gets its own daemon on the same socket path, bound before ask runs and joined before
  // its log is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With reply_at_all false, the daemon closes the connection without writing anything back.
    FakeDaemon daemon(sock_, c.reply, c.reply_at_all);
    const Outcome o = ask(c.args);
    daemon.join();
    // Every case asks the same question, so the request line is checked once for all of them.
    EXPECT_EQ(daemon.received(), "{\"type\":\"Ask\",\"payload\":{\"query\":\"what is a  b\"}}\n");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    // A trailing ellipsis makes the expectation a prefix, which must be followed by at least two
    // more bytes of output.
    if (c.err.ends_with("…")) {
      const std::string prefix = c.err.substr(0, c.err.size() - std::string("…").size());
      EXPECT_TRUE(o.err.starts_with(prefix) && o.err.size() > prefix.size() + 1) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // The question was asked once, of the daemon: nothing ran here.
  EXPECT_TRUE(provider_.requests().empty());
  // No row was written here: with a daemon answering, the in-process road never ran and stored
  // nothing.
  EXPECT_EQ(count("inferences"), 0);
  EXPECT_EQ(count("profile"), 0);
}

TEST_F(CommandsTest, HitRateHasTwoDecimalsRoundedAsPrintfDoes) {
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  // Exact binary halves such as 0.125 and 0.625 round to the even digit, giving 0.12 and 0.62. The
  // value 1.005 is stored just below its decimal, so it shows 1.00.
  struct Case {
    double similarity;
    std::string shown;
  } cases[] = {
      {98.4375, "98.44"}, {0.125, "0.12"},  {0.375, "0.38"}, {2.675, "2.67"},  // 2.675 is stored just below
      {0.625, "0.62"},    {1.005, "1.00"},  {100.0, "100.00"}, {99.995, "100.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.similarity);
    // A fresh daemon per case answers the single ask of that case.
    FakeDaemon daemon(sock_, answer_line({"q?", "content", "L1 (local SQLite)", c.similarity, false}));
    const Outcome o = ask({"q?"});
    // A failed ask stops the case here, so its output is not checked as well.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.ends_with(" | Hit Rate: " + c.shown + "%\n")) << o.out;
  }
}

// Every failure of the exchange counts as no daemon: the question is answered here,
// once, whether nobody listens, the reply cannot be read, or the daemon went silent.
TEST_F(CommandsTest, AskRunsTheRoadHereWhenNoDaemonAnswers) {
  using namespace std::chrono_literals;
  using kelvo::testing::ScriptedDaemon;
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  // The silent daemon is given up on after half a second without a Pong.
  env_.set("KELVO_IPC_PING_MS", "100");
  // A silent daemon is pinged every 100 ms and dropped after 500 ms without a Pong, which keeps
  // that case short.
  env_.set("KELVO_IPC_SILENCE_MS", "500");
  // Builds a factory rather than a daemon, so each daemon binds only when its own case runs, after
  // the previous socket file is gone.
  const auto replying = [this](std::string reply, bool at_all = true) {
    return [this, reply, at_all]() -> std::shared_ptr<void> { return std::make_shared<FakeDaemon>(sock_, reply, at_all); };
  };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> daemon;  // none: no socket file
    std::string question;
  };
  const std::vector<Case> cases = {
      {"no socket file", nullptr, "How do I shelve changes in git?"},
      {"connection refused",
       [this]() -> std::shared_ptr<void> {
         // A socket file with nothing listening on it makes connect fail with refusal. Nothing
         // needs keeping alive, so the factory returns null.
         kelvo::testing::make_stale_socket(sock_);
         return nullptr;
       },
       "What does chmod 600 do to a file?"},
      {"closed without a reply", replying("", false), "Why is my cron job not running?"},
      {"an answer without is_swarm",
       replying("{\"type\":\"Answer\",\"payload\":{\"question\":\"q\",\"content\":\"c\",\"source\":\"s\","
                "\"similarity\":85.0}}\n"),
       "How do I list open ports?"},
      {"a null similarity",
       replying("{\"type\":\"Answer\",\"payload\":{\"question\":\"q\",\"content\":\"c\",\"source\":\"s\","
                "\"similarity\":null,\"is_swarm\":false}}\n"),
       "What is a zombie process?"},
      {"a similarity beyond 100", replying(answer_line({"q", "c", "L1", 1e308, false})), "How do I undo git add?"},
      {"not JSON", replying("not json \x1b]0;title\x07\n"), "How do I read a core dump?"},
      {"an unknown reply type", replying("{\"type\":\"X\\u001b[2J\"}\n"), "What does nohup do?"},
      {"silent after taking the question",
       [this]() -> std::shared_ptr<void> {
         return std::make_shared<ScriptedDaemon>(sock_, ScriptedDaemon::Script{false, "", 0ms, false});
       },
       "Why does ssh hang at login?"},
  };
  // The provider's request log is never cleared, so the expected count grows by one per case.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<void> daemon = c.daemon ? c.daemon() : nullptr;
    const std::string content = "An answer to: " + c.question;
    // The provider streams one chunk holding the content, and the in-process road prints it as the
    // answer.
    provider_.stream({kelvo::testing::sse_data(
        nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump())});
    const Outcome o = ask({c.question});
    EXPECT_EQ(o.status, 0) << o.err;
    // No " (via daemon IPC)" suffix: the answer came from the provider here, at a hit rate of
    // 100.00.
    EXPECT_EQ(o.out, "# " + c.question + "\n\n" + content + "\n\n---\nSource: L3 (OpenAI/gpt-4o) | Hit Rate: 100.00%\n");
    EXPECT_EQ(o.err, "");
    // Exactly one provider request per case: the failed exchange was not retried, and the road ran
    // once.
    EXPECT_EQ(provider_.requests().size(), ++asked);
    // The daemon is dropped and its socket file removed before the next case sets up its own
    // state.
    daemon.reset();
    ::unlink(sock_.c_str());
  }
}

TEST_F(CommandsTest, TermsGateAndEmptyQuestion) {
  // A ready daemon that must stay untouched: each ask below stops at the gate before any exchange.
  FakeDaemon daemon(sock_, answer_line({"q", "content", "s", 1.0, false}));
  Outcome o = ask({"what", "is", "rust?"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Error: Kelvo Terms of Service have not been accepted yet.\n"
            "Please launch `kelvo` once in your terminal to review and accept the Terms of Service, or run `kelvo ask "
            "--accept-terms <query>`.\n");
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "yes");  // only the exact word passes
  EXPECT_EQ(ask({"what", "is", "rust?"}).status, 1);

  // Only flags and blanks: the acceptance is written first, and only then does the trimmed
  // question turn out empty and trigger the usage line.
  o = ask({"--accept-terms", "  ", "--accept-terms"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Usage: kelvo ask <query> [--json] [--accept-terms]\n");
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true") << "accepted even though the question is empty";
  // Stopping the daemon before reading its log makes the empty log final.
  daemon.stop();
  EXPECT_EQ(daemon.received(), "") << "nothing reaches the daemon before the gate passes";
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(CommandsTest, StatusReportsTheDaemonOrThatItIsStopped) {
  // The IpcStatus fields run as running flag, peers, reserved GB, records and store error;
  // status_command ignores the running flag and prints RUNNING for any status reply.
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: no daemon at all
    bool reply_at_all;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"running without peers", write_ipc_response(IpcStatus{true, 0, 1, 120}) + "\n", true,
       "Checking Kelvo service status...\n\n"
       "Status:          RUNNING\n"
       "P2P Swarm Peers: 0 online\n"
       "Memory Records:  120 cached\n"
       "Reserved Space:  1 GB\n"
       "\nService is healthy and responding to queries.\n"},
      {"running, large counts, running flag ignored",
       write_ipc_response(IpcStatus{false, 42, 250, 18446744073709551615ULL}) + "\n", true,
       "Checking Kelvo service status...\n\n"
       "Status:          RUNNING\n"
       "P2P Swarm Peers: 42 online\n"
       "Memory Records:  18446744073709551615 cached\n"
       "Reserved Space:  250 GB\n"
       "\nService is healthy and responding to queries.\n"},
      {"running, its store unopenable",
       write_ipc_response(IpcStatus{true, 3, 1, 0, "failed to open the Kelvo sqlite database: unable to open database file"}) +
           "\n",
       true,
       "Checking Kelvo service status...\n\n"
       "Status:          RUNNING\n"
       "P2P Swarm Peers: 3 online\n"
       "Memory Records:  0 cached\n"
       "Reserved Space:  1 GB\n"
       "Store:           UNAVAILABLE (failed to open the Kelvo sqlite database: unable to open database file)\n"
       "\nThe daemon is running but cannot open its store; peers' records wait until it can.\n"},
      {"another reply", "{\"type\":\"Pong\"}\n", true, STOPPED},
      {"close without a reply", "", false, STOPPED},
      {"no daemon", std::nullopt, false, STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no reply given, no daemon binds, and status meets an empty socket path.
    std::optional<FakeDaemon> daemon;
    if (c.reply) daemon.emplace(sock_, *c.reply, c.reply_at_all);
    EXPECT_EQ(status(), c.out);
    if (daemon) {
      daemon->join();
      // Status sends exactly one request line, with no payload.
      EXPECT_EQ(daemon->received(), "{\"type\":\"Status\"}\n");
    }
  }
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

// A store that cannot be opened is said so with the store's own message, never taken for
// terms not accepted, with or without --accept-terms, by `ask` and by the MCP tool.
TEST_F(CommandsTest, AnUnopenableStoreIsReportedNotTakenForTermsNotAccepted) {
  // A directory given as the database path cannot be opened as a store.
  const std::string dir = home() + "/a-directory";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"under a missing folder", home() + "/missing/kelvo.db"},
      {"a directory", dir},
      {"/dev/null", "/dev/null"},
  };
  for (const Case& c : cases) {
    // Points the store at a path that cannot be opened as a database for each case.
    env_.set("KELVO_DB", c.path);
    // The flag changes nothing here: the open fails before acceptance is read or written.
    for (const bool accept : {false, true}) {
      std::vector<std::string> args = {"how", "do", "I", "rebase?"};
      if (accept) args.push_back("--accept-terms");
      const Outcome o = ask(args);
      EXPECT_EQ(o.status, 1) << c.what;
      EXPECT_EQ(o.out, "") << c.what;
      EXPECT_TRUE(o.err.starts_with("failed to open the Kelvo sqlite database: ")) << c.what << ": " << o.err;
      // The open error must not be mistaken for the terms message.
      EXPECT_EQ(o.err.find("Terms of Service"), std::string::npos) << c.what << ": " << o.err;
    }
    // The MCP tool receives the same home store and must report the same open error, as a tool
    // result marked isError.
    const auto reply = handle_mcp_message(kelvo::testing::home_store(), 
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"kelvo_ask","arguments":{"query":"how do I rebase?"}}})");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_NE(reply->find(R"("text":"failed to open the Kelvo sqlite database: )"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("isError":true)"), std::string::npos) << *reply;
  }
  // No case got past the store, so the provider was never asked.
  EXPECT_TRUE(provider_.requests().empty());
}

// An answer the daemon could not store is reported by the client in the words of the
// store, as when the write fails in process; a stored one adds nothing.
TEST_F(CommandsTest, AnAnswerTheDaemonCouldNotStoreIsReportedLikeOneThatFailedHere) {
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  struct Case {
    const char* what;
    std::string store_error;
    std::string err;
  } cases[] = {
      {"stored", "", ""},
      {"not stored", "database or disk is full",
       "[Kelvo DB] inference insert failed: database or disk is full \xE2\x80\x94 record dropped\n"},
  };
  for (const Case& c : cases) {
    // The sixth field is the daemon's store error. When it is non-empty, the client prints the
    // insert failure line in the store's own words.
    FakeDaemon daemon(sock_, answer_line({"q?", "Use it well.", "L3 (OpenAI/gpt-4o)", 100.0, false, c.store_error}));
    const Outcome o = ask({"how", "do", "I", "rebase?"});
    // The daemon is stopped before the outcome is checked, so its serving thread has ended.
    daemon.stop();
    EXPECT_EQ(o.status, 0) << c.what;
    // The stored case prints nothing to standard error. The unstored case prints exactly one
    // insert-failure line, and the answer still goes to standard output.
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_NE(o.out.find("Use it well."), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::cli
