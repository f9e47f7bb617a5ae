#pragma once
// Reading a provider's server-sent event stream: the body cut into lines, each
// "data:" line's JSON event read in the Anthropic or the OpenAI-compatible shape, and
// the answer collected under its cap. Nothing here touches the network; the body
// arrives in whatever pieces the transfer hands over.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/provider_stream.h"
#include "util/channel.h"

namespace kelvo::pipeline {

// Collects at most PROVIDER_ERROR_BODY_CAP bytes of an error body, plus room to end on
// a character boundary; false once full.
bool collect_error_body(std::string& body, std::string_view data);

// Splits a body into lines, each up to and including its line feed.
class LineSplitter {
 public:
  enum class Fed { More, Stopped, TooLong };

  explicit LineSplitter(std::size_t max_line_bytes = SSE_MAX_LINE_BYTES) : max_line_bytes_(max_line_bytes) {}

  std::size_t max_line_bytes() const { return max_line_bytes_; }

  // on_line returns false to stop.
  template <class F>
  Fed feed(std::string_view data, F&& on_line) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + data.size() > max_line_bytes_) return Fed::TooLong;
        pending_.append(data);
        return Fed::More;
      }
      if (pending_.size() + nl + 1 > max_line_bytes_) return Fed::TooLong;
      bool go_on;
      if (pending_.empty()) {
        go_on = on_line(data.substr(0, nl + 1));
      } else {
        pending_.append(data.substr(0, nl + 1));
        go_on = on_line(std::string_view(pending_));
        pending_.clear();
      }
      data.remove_prefix(nl + 1);
      if (!go_on) return Fed::Stopped;
    }
    return Fed::More;
  }

  // The last bytes before the end of the body form a line too.
  template <class F>
  void finish(F&& on_line) {
    if (pending_.empty()) return;
    std::string last = std::move(pending_);
    pending_.clear();
    on_line(std::string_view(last));
  }

 private:
  std::size_t max_line_bytes_;
  std::string pending_;
};

// The answer state of one stream and the reading of its lines. Answer pieces go out
// as Chunk events on tx while reading; the one closing Done or Error is final_event(),
// which the caller sends.
class StreamReader {
 public:
  // The limits are the product's own unless a test or fuzz run wants smaller ones.
  StreamReader(const util::Sender<StreamEvent>& tx, bool anthropic, std::size_t answer_cap = STREAM_ANSWER_CAP,
               std::size_t max_line_bytes = SSE_MAX_LINE_BYTES)
      : tx_(tx), anthropic_(anthropic), answer_cap_(answer_cap), splitter_(max_line_bytes) {}

  // One piece of the body with the reply's status; false stops reading.
  bool on_body(long status, std::string_view data);

  // After the transfer: completed when the body reached its end without a transport
  // error, else error says what broke it.
  void on_transfer_end(bool completed, const std::string& error);

  const std::string& error_body() const { return error_body_; }

  StreamEvent final_event() const;

 private:
  bool on_line(std::string_view raw);
  bool stop();
  bool on_anthropic(const nlohmann::json& event);
  bool on_openai(const nlohmann::json& event);
  void add_answer(const std::string& text);

  const util::Sender<StreamEvent>& tx_;
  bool anthropic_;
  std::size_t answer_cap_;
  LineSplitter splitter_;
  std::string answer_;
  std::string reasoning_;
  std::size_t appended_ = 0;
  bool capped_ = false;
  std::optional<std::string> finish_reason_;
  bool ended_ = false;  // reading ended by the stream's own end mark, the cap or an error event
  std::optional<std::string> read_error_;
  std::optional<std::string> provider_error_;
  std::string error_body_;
};

}  // namespace kelvo::pipeline
