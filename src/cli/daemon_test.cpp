// The daemon in process with the node's side of its handle played by the test: peers'
// records reach the store through the ingest thread, Status reads the node's peers, an
// Ask gets the swarm's answer, and a stop request ends everything and removes the socket.
#include "cli/daemon.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/commands.h"
#include "fake_provider.h"
#include "p2p/handle.h"
#include "p2p/signing.h"
#include "p2p/test_records.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "umask_watch.h"
#include "unix_sockets.h"
#include "wait.h"
#include "util/clock.h"
#include "test_store.h"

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
  void start(const std::function<void(DaemonOptions&)>& adjust = nullptr) {
    DaemonOptions options;
    options.start_node = [this] {
      ++node_starts_;
      return handle_;
    };
    options.stop = stop_;
    if (adjust) adjust(options);
    daemon_ = std::thread([this, options] { result_ = run_daemon(true, options); });
    // The socket file appears at bind, before listen: wait until a connection is taken.
    kelvo::testing::wait_until([this] { return accepts_connections(); });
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
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE " + where).value_or(-1);
  }
  bool eventually(const std::function<bool()>& done) { return kelvo::testing::wait_until(done); }

  std::string sock_;
  std::shared_ptr<p2p::P2pHandle> handle_;
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
  std::shared_ptr<DaemonStop> stop_ = std::make_shared<DaemonStop>();
  std::thread daemon_;
  util::Result<int> result_ = util::fail("not run");
  std::atomic<int> node_starts_{0};
};

using p2p::test::peer_record;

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
  ASSERT_TRUE(eventually([&] { return store::is_tombstoned(*kelvo::testing::home_store(), retracted.content_hash) && count("1") == 1; }));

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
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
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
  // Sends what the daemon still takes; false once it has closed the connection.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything up to the daemon's close, or none when the wait ran out first.
  std::optional<std::string> read_all() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno == ECONNRESET) return got;
      else return std::nullopt;
    }
  }
  // The reply, or none when nothing came before the wait ran out.
  std::optional<std::string> exchange(const std::string& bytes) {
    send(bytes);
    return read_all();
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
  // A longer line is refused in words, not closed without a reply.
  RawClient over_cap(sock_);
  EXPECT_EQ(over_cap.exchange(ask_line(MAX_REQUEST_LINE_BYTES + 1)),
            write_ipc_response(IpcError{"Request too long: over 65536 bytes (the Kelvo daemon reads requests of up to "
                                        "65536 bytes)."}) +
                "\n");
  RawClient empty_query(sock_);
  EXPECT_EQ(empty_query.exchange("{\"type\":\"Ask\",\"payload\":{\"query\":\"\"}}\n"),
            write_ipc_response(IpcError{"Query cannot be empty."}) + "\n");
}

const std::string PING = "{\"type\":\"Ping\"}\n";
const std::string PONG = "{\"type\":\"Pong\"}\n";

TEST_F(DaemonTest, SilentClientsHoldNothingAndPastTheBoundANewOneIsClosedAtOnce) {
  start();  // the full deadline for a request line
  std::vector<std::unique_ptr<RawClient>> silent;
  const auto open_silent = [&](std::size_t count) {
    while (silent.size() < count) {
      silent.push_back(std::make_unique<RawClient>(sock_));
      ASSERT_TRUE(silent.back()->connected());
    }
  };
  open_silent(100);
  // Beside them, Ping, Status and an Ask are answered at once.
  RawClient ping(sock_, std::chrono::seconds(5));
  EXPECT_EQ(ping.exchange(PING), PONG);
  const auto status = ipc_request(IpcStatusRequest{}, std::chrono::seconds(5));
  ASSERT_TRUE(status) << status.error().reason;
  EXPECT_EQ(std::get<IpcStatus>(*status).peers, 5u);
  RawClient ask(sock_, std::chrono::seconds(5));
  EXPECT_EQ(ask.exchange("{\"type\":\"Ask\",\"payload\":{\"query\":\" \"}}\n"),
            write_ipc_response(IpcError{"Query cannot be empty."}) + "\n");

  // At the bound a new client is closed before a byte of it is read, and knows it:
  // it may answer the question itself.
  open_silent(MAX_OPEN_CONNECTIONS);
  ASSERT_TRUE(eventually([&] {
    const auto r = ipc_request(IpcPing{}, std::chrono::seconds(2));
    return !r && !r.error().request_sent;
  }));
  silent.front().reset();
  EXPECT_TRUE(eventually([&] { return ipc_request(IpcPing{}, std::chrono::seconds(2)).has_value(); }));
}

TEST_F(DaemonTest, ARequestLineHasOneDeadlineHoweverSlowlyItComes) {
  start([](DaemonOptions& o) { o.receive_timeout = std::chrono::milliseconds(300); });
  // A byte every 100 ms: every read is well inside 300 ms, the whole line is not.
  RawClient drip(sock_);
  for (const char ch : PING) {
    if (!drip.send(std::string(1, ch))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(drip.read_all(), "");
}

TEST_F(DaemonTest, ADaemonThatCannotOwnItsSocketStartsNoNodeAndTrimsNothing) {
  start();
  ASSERT_TRUE(accepts_connections());
  EXPECT_EQ(node_starts_.load(), 1);
  struct Case {
    std::string name;
    std::string sock;
    std::string error;
  };
  const std::string long_path = home() + "/" + std::string(110, 's');
  const std::vector<Case> cases = {
      {"taken by a running daemon", sock_, "another Kelvo daemon is already listening on " + sock_},
      {"empty setting", "",
       "KELVO_SOCK is set but empty; set it to the daemon socket's path, or unset it to use ~/.kelvo/kelvo.sock"},
      {"path too long", long_path, "invalid socket path (a NUL byte, or 108 bytes or more): " + long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("KELVO_SOCK", c.sock);
    std::atomic<int> starts{0}, trims{0};
    DaemonOptions options;
    options.start_node = [&] {
      ++starts;
      return handle_;
    };
    options.start_trim = [&] { ++trims; };
    options.stop = std::make_shared<DaemonStop>();
    const auto r = run_daemon(true, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(trims.load(), 0);
  }
  env_.set("KELVO_SOCK", sock_);
  const auto still = ipc_request(IpcPing{});
  ASSERT_TRUE(still) << still.error().reason;
  EXPECT_EQ(*still, IpcResponse(IpcPong{}));
}

// The umask belongs to every thread at once: the daemon's start (the store, the
// socket's bind) must never change it, or a file another thread creates meanwhile
// (a log line's file, the database) could be born open to everyone.
TEST_F(DaemonTest, TheStartUpToTheBoundSocketNeverChangesTheUmask) {
  const bool changed = kelvo::testing::calls_umask([&] {
    DaemonOptions options;
    options.start_node = [this] { return handle_; };
    options.stop = stop_;
    options.at_bind = [](const std::string& path) {
      struct stat st {};
      ::_exit(::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == 0600 ? 0 : 5);
    };
    (void)run_daemon(true, options);
    ::_exit(6);  // never bound
  });
  EXPECT_FALSE(changed);
  // Nothing of the private folder it was born in is left beside the socket's path.
  for (const auto& e : std::filesystem::directory_iterator(home()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelvo-bind-")) << e.path();
}

TEST_F(DaemonTest, TheSocketIsPrivateFromBindAndServesWhileTheStartTrimRuns) {
  // Under an open umask a plain bind would make the socket 0777.
  const mode_t old_mask = ::umask(0);
  std::optional<unsigned> mode_at_bind;
  // Shared with the trim thread, which the daemon may leave running at its stop.
  struct Trim {
    std::mutex m;
    std::condition_variable cv;
    bool trimming = false, release = false;
  };
  const auto trim = std::make_shared<Trim>();
  start([&](DaemonOptions& o) {
    o.at_bind = [&](const std::string& path) { mode_at_bind = kelvo::testing::file_mode(path); };
    o.start_trim = [trim] {
      std::unique_lock lock(trim->m);
      trim->trimming = true;
      trim->cv.notify_all();
      trim->cv.wait_for(lock, std::chrono::seconds(10), [&] { return trim->release; });
    };
  });
  ::umask(old_mask);
  EXPECT_EQ(mode_at_bind, 0600u);
  {
    std::unique_lock lock(trim->m);
    ASSERT_TRUE(trim->cv.wait_for(lock, std::chrono::seconds(5), [&] { return trim->trimming; }));
  }
  RawClient ping(sock_, std::chrono::seconds(5));
  EXPECT_EQ(ping.exchange(PING), PONG);
  std::lock_guard lock(trim->m);
  trim->release = true;
  trim->cv.notify_all();
}

// A stop answers what it can within the drain and says so for the rest: an ask in
// flight that ends in time gets its answer, one that does not gets words, one that
// never started is handed back to its client, and nothing is left unanswered.
TEST_F(DaemonTest, AStopDrainsAsksInFlightAndHandsBackWhatNeverStarted) {
  // A provider that never finishes, so no ask but the swarm's ends by itself.
  kelvo::testing::FakeProvider provider;
  kelvo::testing::FakeReply hanging;
  hanging.end = kelvo::testing::FakeReply::End::Hang;
  provider.reply(hanging);
  env_.set("KELVO_PROVIDER_ORIGIN", provider.origin());
  env_.set("OPENAI_API_KEY", "sk-test-key");
  // The asks' swarm delays and windows run on a clock the test moves: the first ask's
  // window stays open, however slow the machine, until its answer is delivered.
  auto clock = std::make_shared<util::ManualSteadyClock>();
  start([&](DaemonOptions& o) {
    o.drain_limit = std::chrono::milliseconds(3000);
    o.road_clock = clock;
  });
  // The next query to leave, moving the clock through the asks' send delays meanwhile.
  auto next_query = [&](p2p::SwarmQueryRequest& out) {
    return kelvo::testing::wait_until([&] {
      if (ends_->publish_queries.try_recv(out) == util::RecvStatus::Value) return true;
      clock->advance(std::chrono::milliseconds(50));
      return false;
    });
  };

  // Every other worker busy on a question no peer answers, then the first ask on the
  // last worker, and one more ask waiting.
  constexpr std::size_t OTHERS = ASK_WORKERS;
  std::vector<std::expected<IpcResponse, IpcFailure>> others(OTHERS, std::unexpected(IpcFailure{}));
  std::vector<std::thread> askers;
  auto ask_other = [&](std::size_t i) {
    askers.emplace_back([&, i] { others[i] = ipc_request(IpcAsk{"Why does job " + std::to_string(i) + " hang?"}); });
  };
  for (std::size_t i = 0; i + 1 < OTHERS; ++i) ask_other(i);
  for (std::size_t i = 0; i + 1 < OTHERS; ++i) {
    p2p::SwarmQueryRequest other;
    ASSERT_TRUE(next_query(other)) << i;
  }
  const std::string question = "How do I rebase onto another branch in git?";
  std::expected<IpcResponse, IpcFailure> first = std::unexpected(IpcFailure{});
  std::thread asker([&] { first = ipc_request(IpcAsk{question}); });
  p2p::SwarmQueryRequest q;
  ASSERT_TRUE(next_query(q));
  ASSERT_EQ(q.question, question);
  ask_other(OTHERS - 1);
  // The last one read and waiting: every connection's line taken off its socket.
  ASSERT_TRUE(kelvo::testing::wait_until([&] {
    const auto queues = kelvo::testing::unix_socket_queues(sock_, cli::BIND_DIR_PREFIX);
    return queues.accepted == OTHERS + 1 && queues.unread_bytes == 0;
  })) << kelvo::testing::unix_socket_queues(sock_, cli::BIND_DIR_PREFIX).accepted << " connections accepted";
  RawClient idle(sock_);
  ASSERT_TRUE(idle.connected());
  // Every ask worker busy: Status and Ping still do not wait.
  const auto status = ipc_request(IpcStatusRequest{}, std::chrono::seconds(5));
  ASSERT_TRUE(status) << status.error().reason;
  EXPECT_TRUE(std::holds_alternative<IpcStatus>(*status));
  RawClient ping(sock_, std::chrono::seconds(5));
  EXPECT_EQ(ping.exchange(PING), PONG);

  stop_->request();
  p2p::SwarmQueryResponse r;
  r.request_id = q.request_id;
  r.responder_peer_id = "12D3KooWPeerA";
  r.question = question;
  r.content = "Run `git rebase --onto new-base old-base topic`.";
  r.simhash = q.simhash;
  r.provider = "Anthropic";
  r.model = "claude-sonnet";
  r.content_hash = p2p::response_content_hash(r);
  ends_->received_responses->deliver(r);
  clock->advance(std::chrono::milliseconds(15));  // the first ask's next poll, inside its window
  asker.join();
  for (auto& t : askers) t.join();
  daemon_.join();
  ASSERT_TRUE(result_) << result_.error();
  EXPECT_EQ(*result_, 0);

  ASSERT_TRUE(first) << first.error().reason;
  ASSERT_TRUE(std::holds_alternative<IpcAnswer>(*first)) << write_ipc_response(*first);
  EXPECT_EQ(std::get<IpcAnswer>(*first).source, "L2 (swarm P2P)");
  std::size_t refused = 0, handed_back = 0;
  for (const auto& o : others) {
    if (o) {
      EXPECT_EQ(o.value(), IpcResponse(IpcError{"The Kelvo daemon stopped before the answer was ready."}));
      ++refused;
    } else {
      EXPECT_FALSE(o.error().request_sent) << o.error().reason;
      ++handed_back;
    }
  }
  EXPECT_EQ(refused, OTHERS - 1);
  EXPECT_EQ(handed_back, 1u);
  EXPECT_EQ(idle.read_all(), "");
  const auto after = ipc_request(IpcAsk{question});
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().request_sent);
}
}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

// A store that cannot be opened for a while ends nothing: the intake reports the outage
// once, keeps the peers' records, stores them when the store is back, and Status says
// the store cannot be opened meanwhile instead of showing it empty and healthy.
TEST_F(DaemonTest, TheIntakeOutlivesAStoreOutageAndStatusReportsIt) {
  const std::string folder = home() + "/later";
  const std::string path = folder + "/kelvo.db";
  const store::StoreHandle store = store::Store::at(path);
  store::OutageReporter outage("intake");
  ::testing::internal::CaptureStderr();
  std::thread intake([&] { swarm_ingest_loop(*stop_, handle_, store, outage); });
  const auto first = peer_record("How do I list open ports on Linux?", "Run `ss -tlnp` for listening TCP sockets.");
  const auto second = peer_record("How do I find large files?", "Use `du -ah . | sort -h | tail`.");
  ends_->received_inferences.send(first);
  ASSERT_TRUE(eventually([&] { return outage.in_outage(); }));
  ends_->received_inferences.send(second);

  const auto down = std::get<IpcStatus>(answer_ipc_request(IpcStatusRequest{}, handle_.get(), store));
  EXPECT_TRUE(down.store_error.starts_with("failed to open the Kelvo sqlite database: ")) << down.store_error;

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  env_.set("KELVO_DB", path);
  ASSERT_TRUE(eventually([&] { return count("is_swarm = 1") == 2; }));
  EXPECT_FALSE(outage.in_outage());
  const auto up = std::get<IpcStatus>(answer_ipc_request(IpcStatusRequest{}, handle_.get(), store));
  EXPECT_EQ(up.store_error, "");
  EXPECT_EQ(up.records, 2u);
  stop_->request();
  intake.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[Kelvo DB] intake: failed to open the Kelvo sqlite database: "), 0u) << err;
  EXPECT_EQ(err.find("(retrying)", err.find("(retrying)") + 1), std::string::npos) << "once per outage: " << err;
  EXPECT_NE(err.find("[Kelvo DB] intake: the store answers again\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvo::cli
