// The daemon in process with the node's side of its handle played by the test: peers'
// records reach the store through the ingest thread, Status reads the node's peers, an
// Ask gets the swarm's answer, and a stop request ends everything and removes the socket.
#include "cli/daemon.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/commands.h"
#include "p2p/handle.h"
#include "p2p/signing.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/sql.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "util/clock.h"

namespace kelvo::cli {
namespace {

class DaemonTest : public kelvo::testing::TempHomeTest {
 protected:
  DaemonTest() : sock_(home() + "/d.sock") {
    env_.set("KELVO_SOCK", sock_);
    auto [handle, ends] = p2p::make_p2p_channels();
    handle_ = std::make_shared<p2p::P2pHandle>(std::move(handle));
    ends_ = std::make_unique<p2p::P2pNodeEnds>(std::move(ends));
    ends_->status->write([](p2p::P2pStatus& s) {
      s.peer_id = "12D3KooWDaemon";
      s.peers = 5;
    });
  }
  ~DaemonTest() override {
    stop_->request();
    if (daemon_.joinable()) daemon_.join();
  }
  void start() {
    DaemonOptions options;
    options.start_node = [this] { return handle_; };
    options.stop = stop_;
    daemon_ = std::thread([this, options] { result_ = run_daemon(true, options); });
    // The socket file appears at bind, before listen: wait until a connection is taken.
    for (int i = 0; i < 500 && !accepts_connections(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool accepts_connections() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock_.data(), sock_.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::int64_t count(const std::string& where) {
    store::Database db = store::open_store();
    return store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE " + where).value_or(-1);
  }
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string sock_;
  std::shared_ptr<p2p::P2pHandle> handle_;
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
  std::shared_ptr<DaemonStop> stop_ = std::make_shared<DaemonStop>();
  std::thread daemon_;
  util::Result<int> result_ = util::fail("not run");
};

p2p::SwarmInferenceMessage peer_record(std::string question, std::string content) {
  p2p::SwarmInferenceMessage r;
  r.question = std::move(question);
  r.content = std::move(content);
  r.timestamp = util::system_clock().now_unix();
  r.simhash = store::simhash64(r.question);
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.hop_ttl = 8;
  r.content_hash = store::compute_content_hash(r.question, r.content, r.provider, r.model);
  r.author = "12D3KooWPeerA";
  return r;
}

TEST_F(DaemonTest, IngestsPeersRecordsAndStopsOnRequest) {
  start();
  const auto kept = peer_record("How do I list open ports on Linux?", "Run `ss -tlnp` for listening TCP sockets.");
  const auto secret = peer_record("Why is card 4111 1111 1111 1111 declined?", "Ask the bank that issued it, please.");
  const auto retracted = peer_record("How do I find large files?", "Use `du -ah . | sort -h | tail`.");
  for (const auto& r : {kept, secret, retracted}) ends_->received_inferences.send(r);
  ASSERT_TRUE(eventually([&] { return count("is_swarm = 1") == 2; }));
  EXPECT_EQ(count("author_peer_id = '12D3KooWPeerA' AND content_hash = '" + kept.content_hash + "'"), 1);

  p2p::SwarmTombstoneMessage t;
  t.content_hash = retracted.content_hash;
  t.timestamp = util::system_clock().now_unix();
  t.reason = "outdated";
  t.signature.assign(64, 1);
  ends_->received_tombstones.send(t);
  // The tombstone and the deletion of its row are two statements: wait for both.
  ASSERT_TRUE(eventually([&] { return store::is_tombstoned(retracted.content_hash) && count("1") == 1; }));

  const auto status = ipc_request(IpcStatusRequest{});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<IpcStatus>(*status), (IpcStatus{true, 5, 1, 1}));

  stop_->request();
  daemon_.join();
  ASSERT_TRUE(result_) << result_.error();
  EXPECT_EQ(*result_, 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));
}

TEST_F(DaemonTest, AskGetsTheSwarmsAnswerThroughTheDaemon) {
  start();
  const std::string question = "How do I rebase onto another branch in git?";
  const std::string content = "Run `git rebase --onto new-base old-base topic`.";
  std::thread node([&] {
    p2p::SwarmQueryRequest q;
    if (ends_->publish_queries.recv_timeout(q, std::chrono::seconds(10)) != util::RecvStatus::Value) return;
    p2p::SwarmQueryResponse r;
    r.request_id = q.request_id;
    r.responder_peer_id = "12D3KooWPeerA";
    r.question = question;
    r.content = content;
    r.simhash = q.simhash;
    r.provider = "Anthropic";
    r.model = "claude-sonnet";
    r.content_hash = p2p::response_content_hash(r);
    ends_->received_responses->deliver(r);
  });
  store::meta_set("terms_accepted", "true");
  ::testing::internal::CaptureStdout();
  const int status = ask_command({question});
  const std::string out = ::testing::internal::GetCapturedStdout();
  node.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "# " + question + "\n\n" + content +
                     "\n\n---\nSource: L2 (swarm P2P) (via daemon IPC) | Hit Rate: 85.00%\n");
  EXPECT_EQ(count("is_swarm = 1"), 1);
}

TEST_F(DaemonTest, AnUpdateStopsTheDaemonAndRestartsWithTheSignalsItFound) {
  std::atomic<bool> term_blocked_at_restart{true};
  std::atomic<int> restarts{0};
  DaemonOptions options;
  options.start_node = [this] { return handle_; };
  options.stop = stop_;
  options.updater.run = [](std::function<bool()> running, std::function<void()> restart) {
    if (running()) restart();
  };
  options.updater.restart = [&] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    term_blocked_at_restart = sigismember(&now, SIGTERM) == 1;
    ++restarts;
  };
  util::Result<int> result = util::fail("not run");
  std::thread daemon([&] { result = run_daemon(true, options); });
  daemon.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_FALSE(term_blocked_at_restart.load());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));
}

// A raw client: connects, sends, and reads until the daemon closes or `wait` passes.
class RawClient {
 public:
  explicit RawClient(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(10))
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The reply, or none when nothing came before the wait ran out.
  std::optional<std::string> exchange(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0) return got;
      else return std::nullopt;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(DaemonTest, RequestLinesUpToTheCapAreRead) {
  start();
  // {"type":"Ask","payload":{"query":"…"}} around a query of the right length.
  auto ask_line = [](std::size_t line_bytes) {
    const std::string head = "{\"type\":\"Ask\",\"payload\":{\"query\":\"", tail = "\"}}";
    return head + std::string(line_bytes - head.size() - tail.size(), 'q') + tail + "\n";
  };
  RawClient at_cap(sock_);
  EXPECT_EQ(at_cap.exchange(ask_line(MAX_REQUEST_LINE_BYTES)),
            write_ipc_response(IpcError{"Query too long: 65499 bytes (atomic queries are capped at 512)."}) + "\n");
  RawClient over_cap(sock_);
  EXPECT_EQ(over_cap.exchange(ask_line(MAX_REQUEST_LINE_BYTES + 1)), "");
  RawClient empty_query(sock_);
  EXPECT_EQ(empty_query.exchange("{\"type\":\"Ask\",\"payload\":{\"query\":\"\"}}\n"),
            write_ipc_response(IpcError{"Query cannot be empty."}) + "\n");
}

TEST_F(DaemonTest, AtMostSixtyFourConnectionsAreServedAtOnce) {
  start();
  // Silent clients hold every connection thread (the receive timeout is 30 s).
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < MAX_CONNECTION_THREADS; ++i) {
    silent.push_back(std::make_unique<RawClient>(sock_));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(eventually([&] {
    RawClient probe(sock_, std::chrono::milliseconds(200));
    return !probe.exchange("{\"type\":\"Ping\"}\n").has_value();
  }));
  // The next client waits in the backlog until a thread comes free.
  RawClient waiting(sock_, std::chrono::seconds(10));
  ASSERT_TRUE(waiting.connected());
  silent.front().reset();
  EXPECT_EQ(waiting.exchange("{\"type\":\"Ping\"}\n"), "{\"type\":\"Pong\"}\n");
  silent.clear();
}

}  // namespace
}  // namespace kelvo::cli
