#include "cli/daemon.h"

#include <pthread.h>
#include <sys/resource.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "p2p/handle.h"
#include "pipeline/query.h"
#include "pipeline/swarm_ingest.h"
#include "pipeline/swarm_node.h"
#include "store/database.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/file_system.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::cli {

namespace {

// The private folder the socket is born in, beside its path.
constexpr mode_t SOCKET_MODE = 0600;
constexpr mode_t DATA_DIR_MODE = 0700;
// Tests may shorten the wait for a silent client and the stop's drain; nothing may
// lengthen them.
constexpr const char* RECEIVE_TIMEOUT_VAR = "KELVO_DAEMON_RECEIVE_TIMEOUT_MS";
constexpr const char* DRAIN_LIMIT_VAR = "KELVO_DAEMON_DRAIN_MS";

void say(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

std::string errno_text() { return std::strerror(errno); }

util::Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos || path.size() >= sizeof addr.sun_path)
    return util::fail("invalid socket path (a NUL byte, or 108 bytes or more): " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Owns the listening socket until the event loop takes it; remove_file() (at the
// stop, and at the latest on release) removes the socket file, but only while the file
// at the path is still the socket this daemon bound.
class ListenerGuard {
 public:
  ListenerGuard(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() {
    remove_file();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The listening descriptor, now the caller's to close.
  int release_fd() { return std::exchange(fd_, -1); }
  void remove_file() {
    if (removed_.exchange(true)) return;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> removed_{false};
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

// The socket is born in a fresh 0700 folder beside its path, made 0600 there, and only
// then renamed into place (never over anything): nobody else can reach it before it is
// private, and the umask, which every thread shares, is left alone.
util::Status bind_privately(int fd, const std::string& path) {
  std::string dir = util::parent_dir(path) + "/" + std::string(BIND_DIR_PREFIX) + "XXXXXX";
  if (!::mkdtemp(dir.data())) return util::fail(errno_text());
  const std::string born = dir + "/s";
  const auto fail_here = [&](int err) {
    ::unlink(born.c_str());
    ::rmdir(dir.c_str());
    return util::fail(std::strerror(err));
  };
  // A folder whose path leaves no room in the address is reached through its descriptor.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail_here(errno);
  auto addr = socket_address(born);
  if (!addr) addr = socket_address("/proc/self/fd/" + std::to_string(dir_fd) + "/s");
  const bool bound = addr && ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  const int err = errno;
  ::close(dir_fd);
  if (!bound) return fail_here(addr ? err : ENAMETOOLONG);
  if (::chmod(born.c_str(), SOCKET_MODE) != 0 || util::real_file_system().rename_no_replace(born.c_str(), path.c_str()) != 0)
    return fail_here(errno);
  ::rmdir(dir.c_str());
  return {};
}

util::Result<std::unique_ptr<ListenerGuard>> bind_daemon_socket(const std::string& path,
                                                               const std::function<void(const std::string&)>& at_bind) {
  if (path.empty())
    return util::fail("KELVO_SOCK is set but empty; set it to the daemon socket's path, or unset it to use "
                      "~/.kelvo/kelvo.sock");
  prepare_socket_dir(path);
  auto addr = socket_address(path);
  if (!addr) return util::fail(addr.error());
  if (auto cleared = clear_stale_socket(path, *addr); !cleared) return util::fail(cleared.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("cannot create the daemon socket: " + errno_text());
  if (auto bound = bind_privately(fd, path); !bound) {
    ::close(fd);
    return util::fail("cannot bind the daemon socket " + path + ": " + bound.error());
  }
  struct stat st{};
  ::lstat(path.c_str(), &st);
  auto guard = std::make_unique<ListenerGuard>(path, fd, st.st_dev, st.st_ino);
  if (at_bind) at_bind(path);
  if (::listen(fd, SOMAXCONN) != 0) return util::fail("cannot listen on the daemon socket " + path + ": " + errno_text());
  // A socket we cannot make private is not served.
  if (::chmod(path.c_str(), SOCKET_MODE) != 0)
    return util::fail("cannot set mode 0600 on the daemon socket " + path + ": " + errno_text());
  return guard;
}

// A thousand connections and the node's sockets need more than the usual soft limit
// of 1,024 descriptors; the hard limit is ours to take.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

DaemonStop::DaemonStop() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw util::FatalError("failed to create the daemon's wake-up descriptor");
}

DaemonStop::~DaemonStop() { ::close(event_fd_); }

void DaemonStop::request() noexcept {
  running_.store(false);
  wake();
  try {
    bell_->ring();
  } catch (...) {
    // A thread sleeping on the bell still sees the flag at its next pass.
  }
}

void DaemonStop::wake() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void DaemonStop::drain() const noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
}

namespace {

// The length and change time of the store file and its log: while both stay the same,
// nobody wrote to the store and a trim found not due stays not due.
struct FileStamp {
  std::int64_t size = -1, mtime_ns = -1, log_size = -1, log_mtime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path) {
  FileStamp f;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    f.size = st.st_size;
    f.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  if (::stat((path + "-wal").c_str(), &st) == 0) {
    f.log_size = st.st_size;
    f.log_mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  return f;
}

template <class T>
void hold(std::deque<T>& held, T record) {
  held.push_back(std::move(record));
  if (held.size() > INGEST_HELD_RECORDS) held.pop_front();
}

}  // namespace

void swarm_ingest_loop(const DaemonStop& stop, std::shared_ptr<p2p::P2pHandle> handle, store::StoreHandle store,
                       store::OutageReporter& outage) {
  std::deque<p2p::SwarmInferenceMessage> records;
  std::deque<p2p::SwarmTombstoneMessage> tombstones;
  std::optional<FileStamp> quiet;  // the file as the last trim found nothing due
  // A record from a peer, or the stop, ends the wait between passes.
  const std::shared_ptr<util::Doorbell> bell = stop.bell();
  auto ring = [bell] { bell->ring(); };
  handle->inference_rx.on_send(ring);
  handle->tombstone_rx.on_send(ring);
  struct Unhook {
    p2p::P2pHandle& h;
    ~Unhook() {
      h.inference_rx.on_send({});
      h.tombstone_rx.on_send({});
    }
  } unhook{*handle};
  while (stop.running()) {
    const std::int64_t now = util::system_clock().now_unix();
    while (auto record = handle->inference_rx.try_recv()) hold(records, std::move(*record));
    while (auto tombstone = handle->tombstone_rx.try_recv()) hold(tombstones, std::move(*tombstone));
    bool answered = true;
    while (answered && !records.empty()) {
      answered = outage.note(pipeline::ingest_peer_inference(*store, records.front(), now));
      if (answered) records.pop_front();
    }
    // Read each pass: the user may have raised the quota in the terminal UI meanwhile
    // (a change to the file, which the stamp sees).
    if (answered && (!quiet || *quiet != file_stamp(store->path()))) {
      const FileStamp before = file_stamp(store->path());
      answered = outage.note(store->enforce_stored_quota());
      if (answered) quiet = before == file_stamp(store->path()) ? std::optional(before) : std::nullopt;
    }
    while (answered && !tombstones.empty()) {
      answered = outage.note(pipeline::ingest_peer_tombstone(*store, tombstones.front(), now));
      if (answered) tombstones.pop_front();
    }
    const bool waiting = !records.empty() || !tombstones.empty();
    if (stop.running()) bell->wait_for(waiting ? INGEST_PASS_PAUSE : INGEST_IDLE_PAUSE);
  }
}

util::Result<int> run_daemon(bool accept_terms, DaemonOptions options) {
  // The one store of this daemon, handed to every thread that needs it.
  auto opened = store::Store::open(store::resolve_database_path());
  if (!opened) {
    say((opened.error().message + "\n").c_str());
    return 1;
  }
  const store::StoreHandle store = *opened;
  auto accepted = store->terms_accepted();
  if (accepted && accept_terms) {
    // Written only when it changes: a full disk need not stop a daemon already accepted.
    if (auto ok = *accepted ? store::StoreResult<>() : store->meta_set("terms_accepted", "true"); !ok)
      accepted = std::unexpected(ok.error());
    else accepted = true;
    if (accepted) say("[daemon] Kelvo Terms of Service accepted via CLI flag.\n");
  }
  if (!accepted) {
    say((accepted.error().message + "\n").c_str());
    return 1;
  }
  if (!*accepted) {
    say("Error: Kelvo Terms of Service have not been accepted yet.\n");
    say("Please launch `kelvo` once in your terminal to review and accept the Terms of Service, or run `kelvo daemon "
        "--accept-terms`.\n");
    return 1;
  }
  // SIGTERM and SIGINT become a stop request read by the event loop; blocked before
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
  raise_descriptor_limit();
  // The socket comes first: a daemon that cannot own it starts no node and trims
  // nothing, and clients reach a starting daemon at once.
  auto listener = bind_daemon_socket(ipc_socket_path(), options.at_bind);
  if (!listener) return util::fail(listener.error());
  const std::shared_ptr<p2p::P2pHandle> handle = options.start_node ? options.start_node()
                                                                          : std::make_shared<p2p::P2pHandle>(pipeline::start_swarm_node(store));
  const std::shared_ptr<DaemonStop> stop = options.stop ? options.stop : std::make_shared<DaemonStop>();
  say("Kelvo daemon active and listening on IPC socket.\n");

  // A store over its quota can take long to trim: that runs beside the serving. A
  // trim still running at the stop is left to end with the process.
  const auto trim_done = std::make_shared<std::atomic<bool>>(false);
  std::thread trim;
  try {
    trim = util::spawn_thread("kelvo-trim", [start_trim = options.start_trim, trim_done, store] {
      if (start_trim) {
        start_trim();
      } else if (auto trimmed = store->enforce_stored_quota(); !trimmed) {
        say(("[Kelvo DB] quota trim: " + trimmed.error().message + "\n").c_str());
      }
      trim_done->store(true);
    });
  } catch (const std::system_error&) {
    throw util::FatalError("failed to spawn thread");
  }
  struct TrimReleaser {
    std::thread& thread;
    const std::atomic<bool>& done;
    ~TrimReleaser() {
      if (!thread.joinable()) return;
      if (done.load()) thread.join();
      else thread.detach();
    }
  } trim_releaser{trim, *trim_done};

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
    ingest = util::spawn_thread("kelvo-intake", [stop, handle, store] {
      store::OutageReporter outage("intake");
      swarm_ingest_loop(*stop, handle, store, outage);
    });
  } catch (const std::system_error&) {
    throw util::FatalError("failed to spawn thread");
  }

  IpcServerOptions serving;
  serving.receive_timeout = options.receive_timeout;
  serving.drain_limit = options.drain_limit;
  serving.road_clock = options.road_clock;
  serving.closing_door = [guard = listener->get()] { guard->remove_file(); };
  serving.store = store;
  serve_ipc((*listener)->release_fd(), signal_fd, handle, *stop, std::move(serving));

  stop->request();
  ingest.join();
  // Its port mappings go and its thread ends before the process exits or re-executes.
  handle->stop();
  (void)store->checkpoint();  // a clean stop leaves the answers in kelvo.db itself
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
  options.receive_timeout = shortened_setting(RECEIVE_TIMEOUT_VAR, IPC_TIMEOUT);
  options.drain_limit = shortened_setting(DRAIN_LIMIT_VAR, STOP_DRAIN_LIMIT);
  auto result = run_daemon(accept_terms, std::move(options));
  if (!result) return result;
  // The node and any ask still waiting on its provider after the drain run on threads
  // nobody joins: after a clean stop the process ends here, without running the
  // libraries' exit clean-ups under them (a fault in exit would turn status 0 into 139).
  std::fflush(nullptr);
  std::_Exit(*result);
}

}  // namespace kelvo::cli
