#pragma once
// A scripted cloud provider on loopback (ephemeral port) for the provider client
// tests: it records every request and answers each with the reply set last, written
// piece by piece so a stream can be played exactly as a provider would send it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;

  // The value of the only header of that name (any case); nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  enum class End {
    Close,  // the body ends after the last piece
    Hang,   // after the last piece the connection stays open and silent until the fake stops
    Cut,    // the connection closes after the last piece although more body was announced
  };
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
  std::vector<std::string> pieces;  // written and flushed one by one
  End end = End::Close;
  bool silent_before_headers = false;  // nothing at all is sent until the fake stops
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // The reply to every later request.
  void reply(FakeReply reply);
  // Shorthand: a 200 event stream of the given pieces.
  void stream(std::vector<std::string> pieces);
  // Shorthand: a whole body with a status.
  void body(int status, std::string body, std::string content_type = "application/json");

  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One server-sent event line pair: "data: <payload>\n\n".
std::string sse_data(std::string_view payload);

// A loopback port that is bound but never listens, so a connection to it is refused
// for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kelvo::testing
