/*
 * Two unix-socket servers for tests. FakeDaemon serves a single connection on one thread: it reads
 * up to the first line feed, then writes a fixed reply, either whole or one byte at a time.
 * ScriptedDaemon accepts connections in a loop and gives each its own thread, which answers a Ping
 * or an Ask by the script. Both bind through bound_socket. Both destructors shut down, join their
 * threads, then close and unlink the socket file, so the path is free for the next test.
 */
#include "fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelvo::testing {

namespace {

// Creates and binds a stream socket at path without listening. sun_path must keep room for the
// terminating zero that the zeroed addr already holds, so a path of sizeof sun_path bytes or more
// is refused.
int bound_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake daemon: no socket for " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("fake daemon: cannot bind " + path);
  }
  return fd;
}

}  // namespace

FakeDaemon::FakeDaemon(std::string path, std::string reply, bool reply_at_all, std::chrono::milliseconds drip,
                       bool read_request)
    : path_(std::move(path)) {
  fd_ = bound_socket(path_);
  ::listen(fd_, 4);
  // The reply is moved into the thread, and received_ is written only here, so readers call join()
  // before reading it.
  thread_ = std::thread([this, reply = std::move(reply), reply_at_all, drip, read_request] {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;  // shut down before any client came
    if (!read_request) {
      pollfd p{c, POLLIN, 0};
      ::poll(&p, 1, 10'000);
      ::close(c);  // bytes still unread: the client sees a reset
      return;
    }
    char buf[4096];
    std::string got;
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    received_ = got;
    if (reply_at_all) {
      std::size_t done = 0;
      // Checking stopping_ between sends lets stop() cut a slow drip short. With drip 0 the rest
      // goes out in one send; with drip 10 ms a 5-byte reply takes five sends and about 50 ms.
      while (done < reply.size() && !stopping_) {
        const std::size_t piece = drip.count() > 0 ? 1 : reply.size() - done;
        const ssize_t n = ::send(c, reply.data() + done, piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        if (drip.count() > 0) std::this_thread::sleep_for(drip);
      }
    }
    ::close(c);
  });
}

void FakeDaemon::join() {
  if (thread_.joinable()) thread_.join();
}

void FakeDaemon::stop() {
  // Shutting down the listening socket wakes an accept() that is still waiting; it fails, and the
  // thread returns at the c < 0 check.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  join();
}

FakeDaemon::~FakeDaemon() {
  stop();
  ::close(fd_);
  ::unlink(path_.c_str());
}

ScriptedDaemon::ScriptedDaemon(std::string path, Script script)
    : path_(std::move(path)), script_(std::move(script)), answer_pings_(script_.answer_pings) {
  fd_ = bound_socket(path_);
  ::listen(fd_, 64);
  // The 50 ms poll timeout makes the loop look at stopping_ at least that often even when no
  // client connects, which is how the destructor ends it.
  accept_thread_ = std::thread([this] {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      // Connection threads are appended only under mutex_ and joined only after the accept thread
      // has ended, so the vector no longer changes while the destructor walks it.
      threads_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  });
}

bool ScriptedDaemon::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Returns true when the whole time passed and false as soon as stopping_ is set, so serve gives
  // up the exchange once the destructor runs.
  return !stopped_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void ScriptedDaemon::serve(int c) {
  char buf[4096];
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto send_all = [c](const std::string& bytes) { (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  constexpr auto FOREVER = std::chrono::hours(1);
  if (got.find("\"Ping\"") != std::string::npos) {
    ++pings_;
    if (answer_pings_) send_all("{\"type\":\"Pong\"}\n");
    else pause(FOREVER);
    return;
  }
  ++asks_;
  if (!pause(script_.ask_delay)) return;
  if (!script_.ask_reply.empty()) send_all(script_.ask_reply);
  else if (!script_.close_ask) pause(FOREVER);
}

void ScriptedDaemon::answer_pings(bool answer) { answer_pings_ = answer; }

ScriptedDaemon::~ScriptedDaemon() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_cv_.notify_all();
  }
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void make_stale_socket(const std::string& path) { ::close(bound_socket(path)); }

}  // namespace kelvo::testing
