#include "cli/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "p2p/handle.h"
#include "pipeline/query.h"
#include "pipeline/swarm_ingest.h"
#include "pipeline/swarm_node.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/providers.h"
#include "store/records.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::cli {

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
constexpr mode_t SOCKET_UMASK = 0177;  // the socket is born 0600: no window for others
constexpr mode_t SOCKET_MODE = 0600;
constexpr mode_t DATA_DIR_MODE = 0700;
// Tests may shorten the wait for a silent client; nothing may lengthen it.
constexpr const char* RECEIVE_TIMEOUT_VAR = "KELVO_DAEMON_RECEIVE_TIMEOUT_MS";

void say(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

std::string errno_text() { return std::strerror(errno); }

void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  auto tv = [](std::chrono::milliseconds d) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(d.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return t;
  };
  const timeval r = tv(receive), s = tv(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

util::Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos || path.size() >= sizeof addr.sun_path)
    return util::fail("invalid socket path (a NUL byte, or 108 bytes or more): " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Owns the listening socket; releasing it removes the socket file, but only while
// the file at the path is still the socket this daemon bound.
class ListenerGuard {
 public:
  ListenerGuard(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() {
    const std::string path = ipc_socket_path();
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path.c_str());
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

void prepare_socket_dir(const std::string& path) {
  if (path.find('/') == std::string::npos) return;
  const std::string dir = util::parent_dir(path);
  const auto slash = dir.find_last_of('/');
  const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (last == ".kelvo") {
    // Tightened only: a bit the user took away stays away.
    if (util::make_dirs(dir, DATA_DIR_MODE)) (void)util::tighten_private_dir(dir);
  }
  (void)util::make_dirs(dir, 0777);
}

// Whatever is at the path is removed only when it is a socket of this user that no
// daemon answers on; anything else stops the start.
util::Status clear_stale_socket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode))
    return util::fail(path + " exists and is not a socket; the Kelvo daemon leaves it alone and does not start");
  if (st.st_uid != ::getuid())
    return util::fail("the socket " + path + " belongs to another user; the Kelvo daemon does not start");
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return util::fail("cannot probe " + path + ": " + errno_text());
  const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int why = errno;
  ::close(probe);
  if (answered || why != ECONNREFUSED) return util::fail("another Kelvo daemon is already listening on " + path);
  ::unlink(path.c_str());
  return {};
}

util::Result<std::unique_ptr<ListenerGuard>> bind_daemon_socket(const std::string& path) {
  prepare_socket_dir(path);
  auto addr = socket_address(path);
  if (!addr) return util::fail(addr.error());
  if (auto cleared = clear_stale_socket(path, *addr); !cleared) return util::fail(cleared.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("cannot create the daemon socket: " + errno_text());
  const mode_t old_mask = ::umask(SOCKET_UMASK);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return util::fail("cannot bind the daemon socket " + path + ": " + std::strerror(bind_errno));
  }
  struct stat st{};
  ::lstat(path.c_str(), &st);
  auto guard = std::make_unique<ListenerGuard>(fd, st.st_dev, st.st_ino);
  if (::listen(fd, SOMAXCONN) != 0) return util::fail("cannot listen on the daemon socket " + path + ": " + errno_text());
  // A socket we cannot make private is not served.
  if (::chmod(path.c_str(), SOCKET_MODE) != 0)
    return util::fail("cannot set mode 0600 on the daemon socket " + path + ": " + errno_text());
  return guard;
}

// Reads the request: the bytes up to the first line feed or the end of the stream;
// none on a read failure, the timeout or a line over the cap.
std::optional<std::string> read_request_line(int fd) {
  std::string line;
  char buf[READ_BUFFER_BYTES];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl));
    if (line.size() > MAX_REQUEST_LINE_BYTES) return std::nullopt;
    if (nl != std::string_view::npos) break;
  }
  return line;
}

void write_reply(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client gave up: nothing to tell anyone
    done += static_cast<std::size_t>(n);
  }
}

// Counts the connection threads, so the accept loop keeps to the cap and a stop can
// wait for them; shared with the detached threads, which may outlive the loop.
struct ConnectionSlots {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
};

std::chrono::milliseconds receive_timeout_setting() {
  const auto text = util::env_utf8(RECEIVE_TIMEOUT_VAR);
  if (!text) return IPC_TIMEOUT;
  char* end = nullptr;
  const long ms = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || ms <= 0 || ms > std::chrono::milliseconds(IPC_TIMEOUT).count())
    return IPC_TIMEOUT;
  return std::chrono::milliseconds(ms);
}

}  // namespace

DaemonStop::DaemonStop() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw util::FatalError("failed to create the daemon's wake-up descriptor");
}

DaemonStop::~DaemonStop() { ::close(event_fd_); }

void DaemonStop::request() noexcept {
  running_.store(false);
  wake();
}

void DaemonStop::wake() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void DaemonStop::drain() const noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
}

void handle_ipc_connection(int fd, std::shared_ptr<p2p::P2pHandle> handle) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto raw = read_request_line(fd);
  if (!raw || !util::is_valid_utf8(*raw)) return;
  const std::string_view line = util::trim_white_space(*raw);
  if (line.empty()) return;
  const auto request = parse_ipc_request(line);
  if (!request) return;

  IpcResponse reply = IpcPong{};
  if (std::holds_alternative<IpcStatusRequest>(*request)) {
    const store::ModelSettings settings = store::load_model_settings();
    const auto status = handle && handle->status ? handle->status->read() : std::nullopt;
    reply = IpcStatus{true, status ? static_cast<std::uint64_t>(status->peers) : 0, settings.reserved_gb,
                      store::count_live_inferences()};
  } else if (const auto* ask = std::get_if<IpcAsk>(&*request)) {
    auto answer = pipeline::run_query(ask->query, handle.get());
    if (answer)
      reply = IpcAnswer{answer->question, answer->content, answer->source, answer->similarity, answer->is_swarm};
    else
      reply = IpcError{answer.error()};
  }
  write_reply(fd, write_ipc_response(reply) + "\n");
}

void swarm_ingest_loop(const DaemonStop& stop, std::shared_ptr<p2p::P2pHandle> handle) {
  while (stop.running()) {
    const std::int64_t now = util::system_clock().now_unix();
    while (auto record = handle->inference_rx.try_recv()) pipeline::ingest_peer_inference(*record, now);
    // Read each pass: the user may have raised the quota in the terminal UI meanwhile.
    if (const auto policy = store::load_storage_policy())
      store::enforce_storage_quota(policy->reserved_gb, policy->locality_order);
    while (auto tombstone = handle->tombstone_rx.try_recv()) pipeline::ingest_peer_tombstone(*tombstone, now);
    std::this_thread::sleep_for(INGEST_PASS_PAUSE);
  }
}

util::Result<int> run_daemon(bool accept_terms, DaemonOptions options) {
  if (accept_terms) {
    store::meta_set("terms_accepted", "true");
    say("[daemon] Kelvo Terms of Service accepted via CLI flag.\n");
  }
  if (store::meta_get("terms_accepted") != "true") {
    say("Error: Kelvo Terms of Service have not been accepted yet.\n");
    say("Please launch `kelvo` once in your terminal to review and accept the Terms of Service, or run `kelvo daemon "
        "--accept-terms`.\n");
    return 1;
  }
  // SIGTERM and SIGINT become a stop request read by the accept loop; blocked before
  // any thread starts, so every thread of the process inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  struct SignalFdCloser {
    int fd;
    ~SignalFdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } signal_closer{signal_fd};

  say("Kelvo daemon starting in background...\n");
  const store::ModelSettings settings = store::load_model_settings();
  const bool by_locality = settings.sharding_mode == 0;
  store::enforce_storage_quota(settings.reserved_gb, by_locality);
  const std::shared_ptr<p2p::P2pHandle> handle = options.start_node ? options.start_node()
                                                                          : std::make_shared<p2p::P2pHandle>(pipeline::start_swarm_node());

  auto listener = bind_daemon_socket(ipc_socket_path());
  if (!listener) return util::fail(listener.error());
  const std::shared_ptr<DaemonStop> stop = options.stop ? options.stop : std::make_shared<DaemonStop>();
  say("Kelvo daemon active and listening on IPC socket.\n");

  // The update thread starts just before the ingest thread; it is detached and ends
  // with the process.
  const auto restart_wanted = std::make_shared<std::atomic<bool>>(false);
  if (options.updater.run) {
    try {
      std::thread([run = options.updater.run, stop, restart_wanted] {
        util::run_guarded("update", [&] {
          run([stop] { return stop->running(); },
              [stop, restart_wanted] {
                restart_wanted->store(true);
                stop->request();
              });
        });
      }).detach();
    } catch (const std::system_error&) {
      throw util::FatalError("failed to spawn thread");
    }
  }

  std::thread ingest;
  // A fault that unwinds the loop still stops and joins the ingest thread.
  struct IngestJoiner {
    std::thread& thread;
    DaemonStop& stop;
    ~IngestJoiner() {
      if (!thread.joinable()) return;
      stop.request();
      thread.join();
    }
  } joiner{ingest, *stop};
  try {
    ingest = std::thread([stop, handle] {
      util::run_guarded("ingest", [&] { swarm_ingest_loop(*stop, handle); });
    });
  } catch (const std::system_error&) {
    throw util::FatalError("failed to spawn thread");
  }

  const auto slots = std::make_shared<ConnectionSlots>();
  while (stop->running()) {
    bool has_slot;
    {
      std::lock_guard lock(slots->mutex);
      has_slot = slots->active < MAX_CONNECTION_THREADS;
    }
    pollfd fds[3] = {{stop->wake_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {has_slot ? (*listener)->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    if (fds[0].revents) stop->drain();
    if (fds[1].revents) {
      signalfd_siginfo info{};
      while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop->request();
    }
    if (!stop->running() || !(fds[2].revents & POLLIN)) continue;
    const int conn = ::accept4((*listener)->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EINTR && errno != EAGAIN) std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    // Only this user's front ends are served; another user's client gets nothing.
    if (!same_user(conn)) {
      ::close(conn);
      continue;
    }
    set_timeouts(conn, options.receive_timeout, IPC_TIMEOUT);
    {
      std::lock_guard lock(slots->mutex);
      ++slots->active;
    }
    try {
      std::thread([conn, handle, slots, stop] {
        util::run_guarded("ipc", [&] { handle_ipc_connection(conn, handle); });
        std::lock_guard lock(slots->mutex);
        --slots->active;
        slots->idle.notify_all();
        stop->wake();
      }).detach();
    } catch (const std::system_error&) {
      ::close(conn);
      throw util::FatalError("failed to spawn thread");
    }
  }

  ingest.join();
  {
    std::unique_lock lock(slots->mutex);
    slots->idle.wait(lock, [&] { return slots->active == 0; });
  }
  say("Kelvo daemon stopped.\n");
  listener->reset();
  if (restart_wanted->load() && options.updater.restart) {
    // A signal mask survives exec: the new executable starts with the mask this
    // daemon found, not with SIGTERM and SIGINT blocked.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    options.updater.restart();
  }
  return 0;
}

namespace {
DaemonUpdater& registered_updater() {
  static DaemonUpdater updater;
  return updater;
}
}  // namespace

void set_daemon_updater(DaemonUpdater updater) { registered_updater() = std::move(updater); }

util::Result<int> daemon_main(bool accept_terms) {
  DaemonOptions options;
  options.updater = registered_updater();
  options.receive_timeout = receive_timeout_setting();
  return run_daemon(accept_terms, std::move(options));
}

}  // namespace kelvo::cli
