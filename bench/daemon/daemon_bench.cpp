// Drivers for bench/daemon.sh:
//   daemon_bench --ping <socket> <clients> <seconds>
//     Ping round trips per second, one connection per exchange as the front ends make
//     them, from <clients> threads at once;
//   daemon_bench --echo-server <socket>
//     a bare unix-socket server of the same shape (a thread per connection, one line
//     in, {"type":"Pong"} out, close): the reference for the Ping figure;
//   daemon_bench --asks <socket> <question> <count>
//     <count> Ask exchanges one after another, each checked to come from the cache;
//   daemon_bench --silent <socket> <count>
//     opens <count> connections that never send a byte, prints "holding <count>" and
//     keeps them until its standard input ends;
//   daemon_bench (bare, as bench/run calls it): says it is driven by bench/daemon.sh.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string PING = "{\"type\":\"Ping\"}\n";
const std::string PONG = "{\"type\":\"Pong\"}\n";

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One exchange: the reply up to the daemon's close.
std::string exchange(const sockaddr_un& addr, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, line)) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

int ping(const std::string& path, int clients, double seconds) {
  const sockaddr_un addr = address(path);
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (exchange(addr, PING) == PONG) ++done;
        else ++failed;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d clients: %.0f round trips/s (%ld failed)\n", clients, static_cast<double>(done.load()) / elapsed,
              failed.load());
  return failed.load() == 0 ? 0 : 1;
}

int echo_server(const std::string& path) {
  ::unlink(path.c_str());
  const sockaddr_un addr = address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) return 1;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::string line;
      char buf[8192];
      ssize_t n;
      while (line.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        line.append(buf, static_cast<std::size_t>(n));
      send_all(c, PONG);
      ::close(c);
    }).detach();
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

int asks(const std::string& path, const std::string& question, long count) {
  const sockaddr_un addr = address(path);
  const std::string line = "{\"type\":\"Ask\",\"payload\":{\"query\":" + json_string(question) + "}}\n";
  for (long i = 0; i < count; ++i) {
    const std::string reply = exchange(addr, line);
    if (reply.find("\"source\":\"L1 (local SQLite)\"") == std::string::npos) {
      std::fprintf(stderr, "daemon_bench: ask %ld was not answered from the cache: %.200s\n", i, reply.c_str());
      return 1;
    }
  }
  return 0;
}

int silent(const std::string& path, long count) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const sockaddr_un addr = address(path);
  std::vector<int> held;
  for (long i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "daemon_bench: silent connection %ld failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    held.push_back(fd);
  }
  std::printf("holding %ld\n", count);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (const int fd : held) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "--ping") return ping(a[1], std::atoi(a[2].c_str()), std::atof(a[3].c_str()));
  if (a.size() == 2 && a[0] == "--echo-server") return echo_server(a[1]);
  if (a.size() == 4 && a[0] == "--asks") return asks(a[1], a[2], std::atol(a[3].c_str()));
  if (a.size() == 3 && a[0] == "--silent") return silent(a[1], std::atol(a[2].c_str()));
  std::puts("daemon_bench: driven by bench/daemon.sh (ask through the daemon, Ping rates, memory)");
  return 0;
}
