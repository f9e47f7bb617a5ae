#include "cli/ipc.h"

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

#include <cmath>
#include <vector>

#include "fake_daemon.h"
#include "test_env.h"

namespace kelvo::cli {
namespace {

using kelvo::testing::FakeDaemon;

TEST(IpcCodec, WritesTheExactLines) {
  struct Case {
    std::string line, expected;
  } cases[] = {
      {write_ipc_request(IpcPing{}), R"J({"type":"Ping"})J"},
      {write_ipc_request(IpcStatusRequest{}), R"J({"type":"Status"})J"},
      {write_ipc_request(IpcAsk{"say \"hi\"\\\n\t\x01\x7f \xc3\xa9"}),
       "{\"type\":\"Ask\",\"payload\":{\"query\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\x7f \xc3\xa9\"}}"},
      {write_ipc_response(IpcPong{}), R"J({"type":"Pong"})J"},
      {write_ipc_response(IpcAnswer{"q", "c", "L1 (local SQLite)", 100.0, false}),
       R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"L1 (local SQLite)","similarity":100.0,"is_swarm":false}})J"},
      {write_ipc_response(IpcAnswer{"q", "c", "s", 92.1875, true}),
       R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":92.1875,"is_swarm":true}})J"},
      {write_ipc_response(IpcAnswer{"q", "c", "s", std::nan(""), true}),
       R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":null,"is_swarm":true}})J"},
      {write_ipc_response(IpcStatus{true, 3, 1, 120}),
       R"J({"type":"Status","payload":{"running":true,"peers":3,"reserved_gb":1,"records":120}})J"},
      // The store's error is a member of its own, written only when there is one.
      {write_ipc_response(IpcAnswer{"q", "c", "s", 100.0, false, "database or disk is full"}),
       R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":100.0,"is_swarm":false,"store_error":"database or disk is full"}})J"},
      {write_ipc_response(IpcStatus{true, 3, 1, 0, "failed to open"}),
       R"J({"type":"Status","payload":{"running":true,"peers":3,"reserved_gb":1,"records":0,"store_error":"failed to open"}})J"},
      {write_ipc_response(IpcError{"DLP Blocked: x"}), R"J({"type":"Error","payload":"DLP Blocked: x"})J"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(IpcCodec, RequestReaderTable) {
  struct Case {
    std::string line;
    std::optional<IpcRequest> expected;
  } cases[] = {
      {R"J({"type":"Ping"})J", IpcPing{}},
      {R"J({"payload":null,"type":"Ping"})J", IpcPing{}},
      {R"J({"type":"Ping","extra":[1,{"a":2}]})J", IpcPing{}},
      {R"J(["Ping",null])J", IpcPing{}},
      {R"J({"payload":{"query":"x"},"type":"Ask"})J", IpcAsk{"x"}},
      {R"J({"type":"Ask","payload":["question"]})J", IpcAsk{"question"}},
      {R"J({"type":"Ask","payload":{"other":1,"query":"a\u0041"}})J", IpcAsk{"aA"}},
      {R"J( {"type":"Status"} )J", IpcStatusRequest{}},
      {R"J(["Ping"])J", std::nullopt},
      {R"J({"type":"ping"})J", std::nullopt},
      {R"J({"type":"Ask"})J", std::nullopt},
      {R"J({"type":"Ping","type":"Ping"})J", std::nullopt},
      {R"J({"type":"Ping","payload":1})J", std::nullopt},
      {R"J("Ping")J", std::nullopt},
      {R"J({"type":"Ping"}x)J", std::nullopt},
      {R"J({"type":"Ask","payload":{"query":"a","query":"b"}})J", std::nullopt},
      {R"J({"type":"Ask","payload":{"query":1}})J", std::nullopt},
      {R"J({"type":"Ask","payload":["a","b"]})J", std::nullopt},
      {R"J(["Ping",null,1])J", std::nullopt},
      {R"J({"payload":null})J", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_ipc_request(c.line);
    if (c.expected) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.line;
    } else {
      EXPECT_FALSE(r) << c.line;
    }
  }
}

TEST(IpcCodec, ResponseReaderTable) {
  struct Case {
    std::string line;
    std::optional<IpcResponse> expected;
  } cases[] = {
      {R"J({"type":"Pong"})J", IpcPong{}},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":100,"is_swarm":false}})J",
       IpcAnswer{"q", "c", "s", 100.0, false}},
      {R"J({"type":"Answer","payload":{"is_swarm":true,"similarity":85.5,"source":"s","content":"c","question":"q","x":0}})J",
       IpcAnswer{"q", "c", "s", 85.5, true}},
      {R"J({"type":"Answer","payload":["q","c","s",1.5,true]})J", IpcAnswer{"q", "c", "s", 1.5, true}},
      {R"J({"type":"Status","payload":{"running":true,"peers":0,"reserved_gb":18446744073709551615,"records":2}})J",
       IpcStatus{true, 0, 18446744073709551615ULL, 2}},
      {R"J(["Error","boom"])J", IpcError{"boom"}},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":100,"is_swarm":false,"store_error":"full"}})J",
       IpcAnswer{"q", "c", "s", 100.0, false, "full"}},
      {R"J({"type":"Status","payload":{"running":true,"peers":0,"reserved_gb":1,"records":0,"store_error":"x"}})J",
       IpcStatus{true, 0, 1, 0, "x"}},
      // A store_error that is not text is passed over, as an older client passes over any.
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":100,"is_swarm":false,"store_error":1}})J",
       IpcAnswer{"q", "c", "s", 100.0, false}},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":1}})J", std::nullopt},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":null,"is_swarm":false}})J",
       std::nullopt},
      {R"J({"type":"Status","payload":{"running":true,"peers":-1,"reserved_gb":1,"records":2}})J", std::nullopt},
      {R"J({"type":"Status","payload":{"running":true,"peers":1.0,"reserved_gb":1,"records":2}})J", std::nullopt},
      {R"J({"type":"Status","payload":{"running":true,"peers":18446744073709551616,"reserved_gb":1,"records":2}})J",
       std::nullopt},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":1e308,"is_swarm":false}})J",
       std::nullopt},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":-0.5,"is_swarm":false}})J",
       std::nullopt},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":100.5,"is_swarm":false}})J",
       std::nullopt},
      {R"J({"type":"Answer","payload":{"question":"q","content":"c","source":"s","similarity":0,"is_swarm":false}})J",
       IpcAnswer{"q", "c", "s", 0.0, false}},
      {R"J({"type":"Error","payload":3})J", std::nullopt},
      {R"J({"type":"Error"})J", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_ipc_response(c.line);
    if (c.expected) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.line;
    } else {
      EXPECT_FALSE(r) << c.line;
    }
  }
}

class IpcPathTest : public kelvo::testing::TempHomeTest {};

TEST_F(IpcPathTest, SocketPathRules) {
  EXPECT_EQ(ipc_socket_path(), home() + "/.kelvo/kelvo.sock");
  env_.set("HOME", "/base/");
  EXPECT_EQ(ipc_socket_path(), "/base/.kelvo/kelvo.sock");
  env_.unset("HOME");
  env_.set("USERPROFILE", "/profile");
  EXPECT_EQ(ipc_socket_path(), "/profile/.kelvo/kelvo.sock");
  env_.unset("USERPROFILE");
  EXPECT_EQ(ipc_socket_path(), "./.kelvo/kelvo.sock");
  env_.set("KELVO_SOCK", "");
  EXPECT_EQ(ipc_socket_path(), "");
}

TEST_F(IpcPathTest, ClientExchangesOneLineAndTellsSentFromNotReached) {
  const std::string sock = home() + "/k.sock";
  env_.set("KELVO_SOCK", sock);

  auto none = ipc_request(IpcPing{});
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().request_sent);  // nobody there: the caller may fall back

  // A socket file left behind by a daemon that is gone: refused before anything is sent.
  kelvo::testing::make_stale_socket(sock);
  auto refused = ipc_request(IpcAsk{"q"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().request_sent);
  ASSERT_EQ(::unlink(sock.c_str()), 0);

  {
    FakeDaemon d(sock, "{\"type\":\"Answer\",\"payload\":{\"question\":\"a\\nb\",\"content\":\"c\",\"source\":\"s\","
                       "\"similarity\":85.0,\"is_swarm\":false}}\n");
    auto r = ipc_request(IpcAsk{"a\nb"});
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_EQ(std::get<IpcAnswer>(*r), (IpcAnswer{"a\nb", "c", "s", 85.0, false}));
    d.join();
    EXPECT_EQ(d.received(), "{\"type\":\"Ask\",\"payload\":{\"query\":\"a\\nb\"}}\n");
  }
  {
    FakeDaemon d(sock, "", /*reply_at_all=*/false);
    auto r = ipc_request(IpcAsk{"q"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().request_sent);  // asked once: never run again in-process
  }
  {
    // Closed with the line unread (a stop, or too many connections): never run, so
    // the caller answers it itself.
    FakeDaemon d(sock, "", false, std::chrono::milliseconds(0), /*read_request=*/false);
    auto r = ipc_request(IpcAsk{"q"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().request_sent) << r.error().reason;
  }
  {
    // Read while the daemon was stopping and refused unstarted: the caller's to run.
    FakeDaemon d(sock, write_ipc_response(IpcError{std::string(IPC_NOT_RUN_MESSAGE)}) + "\n");
    auto r = ipc_request(IpcAsk{"q"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().request_sent) << r.error().reason;
  }
  {
    FakeDaemon d(sock, "{\"type\":\"Pong\"}");  // no line feed before the close
    auto r = ipc_request(IpcPing{});
    ASSERT_TRUE(r) << r.error().reason;
    EXPECT_TRUE(std::holds_alternative<IpcPong>(*r));
  }
  {
    // A reply line beyond the ceiling is refused rather than held in memory.
    FakeDaemon d(sock, "{\"type\":\"Error\",\"payload\":\"" + std::string(IPC_MAX_REPLY_BYTES, 'x') + "\"}\n");
    auto r = ipc_request(IpcStatusRequest{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().request_sent);
  }
  {
    FakeDaemon d(sock, "not json \x1b]0;title\x07\n");
    auto r = ipc_request(IpcStatusRequest{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().request_sent);
    EXPECT_EQ(r.error().reason, "the message is not valid JSON");  // never the JSON library's text
  }
  {
    // A daemon that trickles its reply cannot hold the client past its one deadline.
    FakeDaemon d(sock, "{\"type\":\"Pong\"}\n", true, std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ipc_request(IpcPing{}, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().request_sent);
    EXPECT_EQ(r.error().reason, "the daemon did not reply in time");
    EXPECT_LT(took, std::chrono::milliseconds(1200));
  }
  env_.set("KELVO_SOCK", "/" + std::string(120, 'x'));
  auto too_long = ipc_request(IpcPing{});
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().request_sent);
}

// An Ask's wait for its reply against daemons that work, hang or die: the client goes
// on while the daemon answers Pings on another connection, and gives up (so that its
// caller answers the question itself) once none is answered for the silence.
TEST_F(IpcPathTest, AnAskWaitsForADaemonThatAnswersPingsAndNoLongerForASilentOne) {
  using namespace std::chrono_literals;
  using kelvo::testing::ScriptedDaemon;
  const std::string sock = home() + "/k.sock";
  env_.set("KELVO_SOCK", sock);
  const std::string answer = write_ipc_response(IpcAnswer{"q", "c", "s", 85.0, false}) + "\n";
  struct Case {
    const char* name;
    ScriptedDaemon::Script script;
    IpcAskWait wait;
    bool answered;
    std::string reason;  // of the failure, when not answered
    std::chrono::milliseconds at_most;
  };
  const auto script = [](bool pings, std::string reply, std::chrono::milliseconds delay, bool close) {
    return ScriptedDaemon::Script{pings, std::move(reply), delay, close};
  };
  const std::vector<Case> cases = {
      // Working longer than the silence, and alive all along: its answer is waited for.
      {"alive and slow", script(true, answer, 1500ms, false), {20s, 100ms, 500ms}, true, "", 15s},
      // Hung: it took the question, then answers nothing at all.
      {"silent", script(false, "", 0ms, false), {20s, 100ms, 500ms}, false, "the daemon answered no ping for 500 ms", 10s},
      // Alive but never done: the overall limit ends the wait.
      {"alive past the limit", script(true, "", 0ms, false), {1500ms, 100ms, 500ms}, false,
       "the daemon did not reply in time", 10s},
      // The connection closes without a reply: no wait for the silence at all.
      {"closed", script(true, "", 0ms, true), {20s, 5s, 15s}, false, "the daemon closed the connection without a reply",
       4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon d(sock, c.script);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = ipc_ask(IpcAsk{"q"}, c.wait);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, c.at_most);
    EXPECT_EQ(d.asks(), 1);
    if (c.answered) {
      ASSERT_TRUE(r) << r.error().reason;
      EXPECT_EQ(std::get<IpcAnswer>(*r).content, "c");
      EXPECT_GT(d.pings(), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().request_sent);
      EXPECT_EQ(r.error().reason, c.reason);
    }
  }
  // The waits come from the environment, which may shorten them and never lengthen them.
  env_.set("KELVO_IPC_PING_MS", "250");
  env_.set("KELVO_IPC_SILENCE_MS", "999999999");
  env_.set("KELVO_IPC_ASK_TIMEOUT_MS", "x");
  const IpcAskWait w = IpcAskWait::from_environment();
  EXPECT_EQ(w.ping_every, 250ms);
  EXPECT_EQ(w.silence, std::chrono::milliseconds(IPC_ALIVE_SILENCE));
  EXPECT_EQ(w.limit, std::chrono::milliseconds(IPC_ASK_TIMEOUT));
}

}  // namespace
}  // namespace kelvo::cli
