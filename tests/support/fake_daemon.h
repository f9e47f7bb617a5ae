#pragma once
// A one-shot daemon stand-in on a unix socket for the IPC client and command tests:
// it accepts one connection, reads one request line, then plays its scripted reply.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

// A socket file that nobody listens on, so a connection to it is refused.
void make_stale_socket(const std::string& path);

}  // namespace kelvo::testing
