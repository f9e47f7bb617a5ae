#pragma once
// A one-shot daemon stand-in on a unix socket for the IPC client and command tests:
// it accepts one connection, reads one request line, then plays its scripted reply.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

class FakeDaemon {
 public:
  // reply: the bytes written back (they may lack a line feed); with reply_at_all
  // false the connection is closed after the request without a byte of reply.
  // With a drip pause, the reply goes out one byte at a time, that long apart.
  // With read_request false, the connection is closed once the client's bytes have
  // arrived but before one of them is read, as a stopping daemon closes it.
  FakeDaemon(std::string path, std::string reply, bool reply_at_all = true,
             std::chrono::milliseconds drip = std::chrono::milliseconds(0), bool read_request = true);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Waits for the exchange to end; received() is complete after this.
  void join();
  // Stops waiting for a client (when none came) and ends the exchange.
  void stop();
  // The bytes read from the client, up to and including its first line feed.
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A daemon stand-in that serves any number of connections, each on a thread of its
// own, by a script: a Ping gets its Pong while pings are answered (otherwise the
// connection is held open and silent), an Ask is read, then after ask_delay answered
// with ask_reply when there is one, closed without a reply (close_ask), or held silent (neither).
class ScriptedDaemon {
 public:
  struct Script {
    bool answer_pings = true;
    std::string ask_reply;  // empty: no reply
    std::chrono::milliseconds ask_delay{0};
    bool close_ask = false;
  };
  ScriptedDaemon(std::string path, Script script);
  ~ScriptedDaemon();
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  void answer_pings(bool answer);
  int asks() const { return asks_; }
  int pings() const { return pings_; }

 private:
  void serve(int fd);
  // Waits up to d, or until the stand-in stops (false).
  bool pause(std::chrono::milliseconds d);

  std::string path_;
  Script script_;
  int fd_ = -1;
  std::atomic<bool> answer_pings_;
  std::atomic<int> asks_{0}, pings_{0};
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A socket file that nobody listens on, so a connection to it is refused.
void make_stale_socket(const std::string& path);

}  // namespace kelvo::testing
