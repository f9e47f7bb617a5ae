#include "cli/daemon_server.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cli/daemon.h"
#include "p2p/handle.h"
#include "pipeline/query.h"
#include "store/database.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/store.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::cli {

namespace {

using Clock = std::chrono::steady_clock;
using Local = asio::local::stream_protocol;

constexpr std::size_t READ_BUFFER_BYTES = 8192;
// Accepts per loop turn, so that reads and a stop get their turns during a burst.
constexpr std::size_t ACCEPTS_PER_TURN = 64;

// The words of a refusal the client must be able to tell from an answer: an ask the
// daemon read but never started may be run by the client itself.
const std::string STOPPED_BEFORE_ANSWER = "The Kelvo daemon stopped before the answer was ready.";

std::string too_long_message() {
  return "Request too long: over " + std::to_string(MAX_REQUEST_LINE_BYTES) +
         " bytes (the Kelvo daemon reads requests of up to " + std::to_string(MAX_REQUEST_LINE_BYTES) + " bytes).";
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Lets worker threads hand replies to the loop for as long as the loop lives.
class LoopPost {
 public:
  explicit LoopPost(asio::io_context& io) : io_(&io) {}
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (io_) asio::post(*io_, std::move(fn));
  }
  void close() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;
};

// Threads for read requests, started as needed up to a bound. They are detached: an
// ask still waiting on its provider after the drain does not hold the daemon's exit.
class WorkerPool {
 public:
  struct Job {
    std::uint64_t connection = 0;
    std::function<void()> run;
  };

  WorkerPool(std::string name, std::size_t max_threads)
      : state_(std::make_shared<State>()), name_(std::move(name)), max_threads_(max_threads) {}

  void submit(Job job) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    if (state_->idle == 0 && state_->threads < max_threads_) {
      try {
        util::spawn_thread(name_, [state = state_, name = name_] { work(*state, name); }).detach();
      } catch (const std::system_error&) {
        throw util::FatalError("failed to spawn thread");
      }
      ++state_->threads;
    }
    state_->ready.notify_one();
  }

  // The connections of the jobs no worker has started; they will never run.
  std::vector<std::uint64_t> take_queued() {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint64_t> ids;
    for (const auto& job : state_->queue) ids.push_back(job.connection);
    state_->queue.clear();
    return ids;
  }

  // Idle workers end now, busy ones after their job.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->ready.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
  };

  static void work(State& state, const std::string& name) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(state.mutex);
        ++state.idle;
        state.ready.wait(lock, [&] { return state.closed || !state.queue.empty(); });
        --state.idle;
        if (state.closed) {
          --state.threads;
          return;
        }
        job = std::move(state.queue.front());
        state.queue.pop_front();
      }
      util::run_guarded(name, job.run);
    }
  }

  std::shared_ptr<State> state_;
  std::string name_;
  std::size_t max_threads_;
};

class Server {
 public:
  Server(int listen_fd, int signal_fd, std::shared_ptr<p2p::P2pHandle> handle, DaemonStop& stop,
         IpcServerOptions options)
      : acceptor_(io_),
        retry_timer_(io_),
        drain_timer_(io_),
        wake_(io_),
        signals_(io_),
        handle_(std::move(handle)),
        stop_(stop),
        options_(std::move(options)),
        post_(std::make_shared<LoopPost>(io_)),
        asks_("kelvo-ask", ASK_WORKERS),
        statuses_("kelvo-status", STATUS_WORKERS) {
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    acceptor_.assign(Local(), listen_fd);
    // The loop gets its own copies: the descriptors stay their owners'.
    wake_.assign(::fcntl(stop.wake_fd(), F_DUPFD_CLOEXEC, 0));
    if (signal_fd >= 0) signals_.assign(::fcntl(signal_fd, F_DUPFD_CLOEXEC, 0));
  }

  ~Server() { post_->close(); }

  void run() {
    watch_stop();
    if (signals_.is_open()) watch_signals();
    wait_accept();
    if (!stop_.running()) begin_stop();
    io_.run();
    post_->close();
  }

 private:
  enum class Phase { Reading, Running, Writing };
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
    std::uint64_t id = 0;
    Local::socket socket;
    asio::steady_timer timer;
    Phase phase = Phase::Reading;
    bool closed = false;
    std::string line;
    std::string reply;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void watch_stop() {
    wake_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      if (ec) return;
      stop_.drain();
      if (!stop_.running()) return begin_stop();
      watch_stop();
    });
  }

  void watch_signals() {
    signals_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      if (ec) return;
      signalfd_siginfo info{};
      bool any = false;
      while (::read(signals_.native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
      if (any) {
        stop_.request();
        return begin_stop();
      }
      watch_signals();
    });
  }

  void wait_accept() {
    acceptor_.async_wait(Local::acceptor::wait_read, [this](const asio::error_code& ec) {
      if (ec || stopping_) return;
      accept_some();
    });
  }

  void accept_some() {
    for (std::size_t i = 0; i < ACCEPTS_PER_TURN; ++i) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the backlog keeps the clients while we pause.
      retry_timer_.expires_after(ACCEPT_RETRY_PAUSE);
      retry_timer_.async_wait([this](const asio::error_code& e) {
        if (!e && !stopping_) wait_accept();
      });
      return;
    }
    wait_accept();
  }

  void admit(int fd) {
    // Only this user's front ends are served; past the bound a client is closed at
    // once, before a byte is read, so it answers the question itself.
    if (!same_user(fd) || open_.size() >= MAX_OPEN_CONNECTIONS) {
      ::close(fd);
      return;
    }
    auto c = std::make_shared<Connection>(io_);
    asio::error_code ec;
    c->socket.assign(Local(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    c->socket.non_blocking(true, ec);
    c->id = next_id_++;
    open_.emplace(c->id, c);
    arm_deadline(c, Clock::now() + options_.receive_timeout);
    read_some(c);
  }

  // One deadline for the phase: the whole request line, or the whole reply.
  void arm_deadline(const ConnectionPtr& c, Clock::time_point when) {
    c->timer.expires_at(when);
    c->timer.async_wait([this, c](const asio::error_code& ec) {
      if (ec || c->closed) return;
      if (c->phase == Phase::Reading || c->phase == Phase::Writing) close(c);
    });
  }

  void wait_readable(const ConnectionPtr& c) {
    c->socket.async_wait(Local::socket::wait_read, [this, c](const asio::error_code& ec) {
      if (ec || c->closed) return;
      read_some(c);
    });
  }

  // Reads what the socket holds now. Bytes leave the socket only here, so a stop
  // knows exactly which connections have given the daemon part of a request.
  void read_some(const ConnectionPtr& c) {
    char buf[READ_BUFFER_BYTES];
    for (;;) {
      asio::error_code ec;
      const std::size_t n = c->socket.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_readable(c);
      if (ec == asio::error::eof) return line_complete(c, false);  // the end of the stream ends the line
      if (ec) return close(c);
      const std::string_view chunk(buf, n);
      const auto nl = chunk.find('\n');
      const std::size_t take = nl == std::string_view::npos ? n : nl;
      if (c->line.size() + take > MAX_REQUEST_LINE_BYTES) return write(c, IpcError{too_long_message()});
      c->line.append(chunk.substr(0, take));
      if (nl != std::string_view::npos) return line_complete(c, true);
    }
  }

  void line_complete(const ConnectionPtr& c, bool line_feed) {
    if (!util::is_valid_utf8(c->line)) return close(c);
    const std::string_view text = util::trim_white_space(c->line);
    if (text.empty()) return close(c);
    auto request = parse_ipc_request(text);
    if (!request) return close(c);
    // A client that gave up sending closes before its line feed and answers the
    // question itself: an Ask without one is never run, so it is never paid twice.
    if (!line_feed && std::holds_alternative<IpcAsk>(*request)) return close(c);
    c->line.clear();
    c->line.shrink_to_fit();
    if (std::holds_alternative<IpcPing>(*request)) return write(c, IpcPong{});
    // Read during the stop: never started, so the client may run it itself.
    if (stopping_) return write(c, IpcError{std::string(IPC_NOT_RUN_MESSAGE)});
    c->phase = Phase::Running;
    c->timer.cancel();
    WorkerPool& pool = std::holds_alternative<IpcStatusRequest>(*request) ? statuses_ : asks_;
    pool.submit({c->id, [this, post = post_, handle = handle_, store = options_.store, id = c->id,
                  request = std::move(*request)] {
                   // A fault still gets its words back: the client must not run a read ask again.
                   std::string line;
                   try {
                      line = write_ipc_response(answer_ipc_request(request, handle.get(), store, options_.road_clock));
                   } catch (const std::exception& e) {
                     line = write_ipc_response(IpcError{e.what()});
                   }
                   post->post([this, id, line = std::move(line)]() mutable { deliver(id, std::move(line)); });
                 }});
  }

  void deliver(std::uint64_t id, std::string line) {
    const auto it = open_.find(id);
    if (it == open_.end() || it->second->phase != Phase::Running) return;
    write_line(it->second, std::move(line));
  }

  void write(const ConnectionPtr& c, const IpcResponse& reply) { write_line(c, write_ipc_response(reply)); }

  void write_line(const ConnectionPtr& c, std::string line) {
    c->phase = Phase::Writing;
    c->reply = std::move(line);
    c->reply.push_back('\n');
    arm_deadline(c, Clock::now() + (stopping_ ? std::min(STOP_WRITE_LIMIT, options_.send_timeout) : options_.send_timeout));
    asio::async_write(c->socket, asio::buffer(c->reply), [this, c](const asio::error_code&, std::size_t) { close(c); });
  }

  void close(const ConnectionPtr& c) {
    if (c->closed) return;
    c->closed = true;
    asio::error_code ec;
    c->timer.cancel();
    c->socket.close(ec);
    open_.erase(c->id);
    if (stopping_) maybe_finish();
  }

  std::vector<ConnectionPtr> snapshot() const {
    std::vector<ConnectionPtr> all;
    all.reserve(open_.size());
    for (const auto& [id, c] : open_) all.push_back(c);
    return all;
  }

  void begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    // No new client finds the socket; those still in the backlog are reset by the
    // close, before the daemon read a byte of theirs.
    if (options_.closing_door) options_.closing_door();
    asio::error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
    for (const std::uint64_t id : asks_.take_queued()) refuse_not_run(id);
    for (const std::uint64_t id : statuses_.take_queued()) refuse_not_run(id);
    asks_.close();
    statuses_.close();
    const auto deadline = Clock::now() + options_.drain_limit;
    for (const auto& c : snapshot()) {
      if (c->closed) continue;
      // Idle: nothing of a request read yet; any bytes still queued make the close
      // a reset, which the client takes as "not read".
      if (c->phase == Phase::Reading && c->line.empty()) close(c);
      else if (c->phase != Phase::Running && c->timer.expiry() > deadline) arm_deadline(c, deadline);
    }
    drain_timer_.expires_at(deadline);
    drain_timer_.async_wait([this](const asio::error_code& e) {
      if (!e) drain_expired();
    });
    maybe_finish();
  }

  void refuse_not_run(std::uint64_t id) {
    const auto it = open_.find(id);
    if (it != open_.end() && it->second->phase == Phase::Running) write(it->second, IpcError{std::string(IPC_NOT_RUN_MESSAGE)});
  }

  void drain_expired() {
    for (const auto& c : snapshot()) {
      if (c->closed) continue;
      if (c->phase == Phase::Running) write(c, IpcError{STOPPED_BEFORE_ANSWER});
      else if (c->phase == Phase::Reading) close(c);
    }
    maybe_finish();
  }

  void maybe_finish() {
    if (!open_.empty() || finished_) return;
    finished_ = true;
    asio::error_code ec;
    drain_timer_.cancel();
    retry_timer_.cancel();
    wake_.close(ec);
    signals_.close(ec);
    io_.stop();
  }

  asio::io_context io_;
  Local::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::steady_timer drain_timer_;
  asio::posix::stream_descriptor wake_;
  asio::posix::stream_descriptor signals_;
  std::shared_ptr<p2p::P2pHandle> handle_;
  DaemonStop& stop_;
  IpcServerOptions options_;
  std::shared_ptr<LoopPost> post_;
  WorkerPool asks_;
  WorkerPool statuses_;
  std::unordered_map<std::uint64_t, ConnectionPtr> open_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace

IpcResponse answer_ipc_request(const IpcRequest& request, p2p::P2pHandle* handle, store::StoreHandle store,
                               std::shared_ptr<const util::SteadyClock> road_clock) {
  if (std::holds_alternative<IpcPing>(request)) return IpcPong{};
  if (!store) return IpcError{"the daemon has no store"};
  if (std::holds_alternative<IpcStatusRequest>(request)) {
    const auto status = handle && handle->status ? handle->status->read() : std::nullopt;
    IpcStatus reply{true, status ? static_cast<std::uint64_t>(status->peers) : 0, 0, 0};
    // A store the daemon cannot open is reported, not shown as empty and healthy.
    const auto settings = store->model_settings();
    const auto records = settings ? store->count_live_inferences() : std::unexpected(settings.error());
    if (settings) reply.reserved_gb = settings->reserved_gb;
    if (records) reply.records = *records;
    else reply.store_error = records.error().message;
    return reply;
  }
  const auto& ask = std::get<IpcAsk>(request);
  auto answer = pipeline::run_query(ask.query, handle, std::move(store), std::move(road_clock));
  if (answer)
    return IpcAnswer{answer->question, answer->content, answer->source, answer->similarity, answer->is_swarm,
                     answer->store_error};
  return IpcError{answer.error()};
}

void serve_ipc(int listen_fd, int signal_fd, std::shared_ptr<p2p::P2pHandle> handle, DaemonStop& stop,
               IpcServerOptions options) {
  Server server(listen_fd, signal_fd, std::move(handle), stop, std::move(options));
  server.run();
}

}  // namespace kelvo::cli
