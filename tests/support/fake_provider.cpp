/*
 * A loopback HTTP server for provider-client tests. Every GET or POST to any path is recorded with
 * lower-cased headers and answered from a copy of the reply set last, so a test can change the
 * reply between requests. A reply goes out as one whole body, as a chunked stream written piece by
 * piece, or as a fixed-length body cut short. Hang and silent_before_headers park the handler on a
 * condition variable that only the destructor releases. RefusingPort reserves an ephemeral
 * loopback port by binding it without listening.
 */
#include "fake_provider.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvo::testing {

// Lower-cases the asked name to match the names handle() stored, then scans every pair. For
// example, header("Content-Type") finds a stored "content-type".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n != lower) continue;
    if (found) return std::nullopt;  // a repeated header is not one value
    found = v;
  }
  return found;
}

struct FakeProvider::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  FakeReply reply;
  std::vector<RecordedRequest> requests;

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    stopping_cv.wait(lock, [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeReply script;
    {
      std::lock_guard lock(mutex);
      RecordedRequest r{req.method, req.path, {}, req.body};
      for (const auto& [n, v] : req.headers) {
        std::string lower = n;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // httplib adds these itself; they were not sent by the client.
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port") continue;
        r.headers.emplace_back(lower, v);
      }
      requests.push_back(std::move(r));
      // The reply is copied under the lock, so a reply() call during a long stream does not change
      // the bytes already being sent.
      script = reply;
    }
    // Blocks this request's thread until the destructor sets stopping, before any status or header
    // is set.
    if (script.silent_before_headers) wait_for_stop();
    res.status = script.status;
    for (const auto& [n, v] : script.headers) res.set_header(n.c_str(), v);
    // Only a non-200 Close reply is sent as one body with a length; a 200 Close falls through to
    // the chunked path below and ends with sink.done().
    if (script.end == FakeReply::End::Close && script.status != 200) {
      std::string all;
      for (const auto& p : script.pieces) all += p;
      res.set_content(all, script.content_type.c_str());
      return;
    }
    if (script.end == FakeReply::End::Cut) {
      std::size_t total = 0;
      for (const auto& p : script.pieces) total += p.size();
      // Announces 64 bytes more than the pieces hold: pieces "ab" and "cde" give an announced
      // length of 69, but only 5 bytes arrive.
      res.set_content_provider(total + 64, script.content_type,
                               [pieces = script.pieces](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 for (const auto& p : pieces) sink.write(p.data(), p.size());
                                 return false;  // closes with the announced length unmet
                               });
      return;
    }
    // script is captured by value, so the provider keeps the pieces after handle() returns, when
    // httplib calls it to write the body. A failed write means the client is gone and ends the
    // stream.
    res.set_chunked_content_provider(script.content_type, [this, script](std::size_t, httplib::DataSink& sink) {
      for (const auto& p : script.pieces) {
        if (!sink.write(p.data(), p.size())) return false;
      }
      if (script.end == FakeReply::End::Hang) {
        // Holds the response open after the last piece; returning false afterwards ends the stream
        // without sink.done().
        wait_for_stop();
        return false;
      }
      sink.done();
      return true;
    });
  }
};

FakeProvider::FakeProvider() : state_(std::make_unique<State>()) {
  // The handler keeps a raw State pointer. The destructor releases state_ instead of freeing it,
  // so the pointer stays valid for threads left running.
  auto handler = [s = state_.get()](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  state_->server.Get(R"(.*)", handler);
  state_->server.Post(R"(.*)", handler);
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("fake provider could not bind to loopback");
  state_->thread = std::thread([s = state_.get()] { s->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor must not race it.
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server.stop();
  // httplib's accept loop can be left blocked in accept() on a descriptor number that a
  // detached stream thread has meanwhile reused, so joining could wait forever. Each test
  // runs in its own process: let the server thread and its state live until it exits.
  if (state_->thread.joinable()) state_->thread.detach();
  (void)state_.release();
}

int FakeProvider::port() const { return state_->port; }

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeProvider::reply(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = std::move(reply);
}

void FakeProvider::stream(std::vector<std::string> pieces) {
  FakeReply r;
  r.pieces = std::move(pieces);
  reply(std::move(r));
}

void FakeProvider::body(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces = {std::move(body)};
  reply(std::move(r));
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::string sse_data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

RefusingPort::RefusingPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not reserve a loopback port");
  // sin_port is in network byte order, hence ntohs.
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::testing
