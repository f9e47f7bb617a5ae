// A provider's event stream body, read in both request shapes and cut into pieces at
// boundaries taken from the input. Input layout:
//   [flags] [answer cap] [line ceiling] [piece sizes...] [body...]
// flags: bit 0 the transfer ends cleanly (else it breaks off), bit 1 an error status,
// bits 2..5 how many piece-size bytes follow. Small caps and ceilings let short inputs
// reach the cut-off paths; 255 picks the product's own limit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/provider_stream.h"
#include "pipeline/sse_stream.h"
#include "util/channel.h"
#include "util/text.h"

namespace {

using kelvo::pipeline::StreamEvent;

struct Outcome {
  std::vector<StreamEvent> sent;  // what the reader put on the channel while reading
  StreamEvent final_event;
  std::string error_body;
  bool operator==(const Outcome&) const = default;
};

Outcome read_stream(std::string_view body, const std::vector<std::size_t>& pieces, bool anthropic, long status,
                    bool completes, std::size_t answer_cap, std::size_t line_ceiling) {
  auto [tx, rx] = kelvo::util::channel<StreamEvent>();
  kelvo::pipeline::StreamReader reader(tx, anthropic, answer_cap, line_ceiling);
  bool stopped = false;
  std::size_t next = 0;
  while (!body.empty() && !stopped) {
    std::size_t n = body.size();
    if (!pieces.empty()) n = std::min(n, pieces[next++ % pieces.size()]);
    stopped = !reader.on_body(status, body.substr(0, n));
    body.remove_prefix(n);
  }
  Outcome out;
  out.error_body = reader.error_body();
  if (status < 300) {
    // A sink that stops the transfer makes it end with an error, as curl does.
    reader.on_transfer_end(completes && !stopped, "the connection broke");
    out.final_event = reader.final_event();
  }
  while (auto ev = rx.try_recv()) out.sent.push_back(std::move(*ev));
  return out;
}

void check(const Outcome& out, long status, std::size_t answer_cap) {
  using kelvo::util::is_valid_utf8;
  if (out.error_body.size() > kelvo::pipeline::PROVIDER_ERROR_BODY_CAP + 3) __builtin_trap();
  if (status >= 300) {
    // Nothing is read from an error reply but its text.
    if (!out.sent.empty()) __builtin_trap();
    if (!is_valid_utf8(kelvo::pipeline::shown_provider_text(out.error_body))) __builtin_trap();
    return;
  }
  if (!out.error_body.empty()) __builtin_trap();
  std::string chunks;
  for (const StreamEvent& ev : out.sent) {
    // Done and Error come only from final_event, once.
    if (ev.kind != StreamEvent::Kind::Chunk || ev.truncated) __builtin_trap();
    if (ev.text.empty() || !is_valid_utf8(ev.text)) __builtin_trap();
    chunks += ev.text;
  }
  if (chunks.size() > answer_cap) __builtin_trap();
  const StreamEvent& fin = out.final_event;
  if (fin.kind == StreamEvent::Kind::Chunk) __builtin_trap();
  if (!is_valid_utf8(fin.text)) __builtin_trap();
  if (fin.kind == StreamEvent::Kind::Error) {
    if (fin.truncated || fin.text.empty()) __builtin_trap();
    return;
  }
  std::string_view answer = fin.text;
  if (fin.truncated) {
    const auto marker = answer.rfind(kelvo::pipeline::INCOMPLETE_MARKER_OPEN);
    if (marker == std::string_view::npos || !answer.ends_with(']')) __builtin_trap();
    answer = answer.substr(0, marker);
  }
  if (answer.size() > answer_cap) __builtin_trap();
  if (kelvo::util::trim_white_space(answer).empty()) __builtin_trap();
  // The answer shown at the end is the one streamed, unless it was blank and the
  // reasoning stood in for it.
  if (!kelvo::util::trim_white_space(chunks).empty() && !answer.starts_with(chunks)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const bool completes = (flags & 1) != 0;
  const long status = (flags & 2) != 0 ? 500 : 200;
  const std::size_t answer_cap = data[1] == 255 ? kelvo::pipeline::STREAM_ANSWER_CAP : std::size_t{data[1]} * 4;
  const std::size_t line_ceiling = data[2] == 255 ? kelvo::pipeline::SSE_MAX_LINE_BYTES : std::size_t{data[2]} * 8;
  std::size_t pos = 3;
  std::vector<std::size_t> pieces;
  for (std::size_t n = (flags >> 2) & 15; n > 0 && pos < size; --n, ++pos) pieces.push_back(data[pos] + 1u);
  const std::string_view body(reinterpret_cast<const char*>(data) + pos, size - pos);

  for (const bool anthropic : {true, false}) {
    const Outcome cut = read_stream(body, pieces, anthropic, status, completes, answer_cap, line_ceiling);
    check(cut, status, answer_cap);
    // Where the transfer happens to cut the body must not change what is read.
    const Outcome whole = read_stream(body, {}, anthropic, status, completes, answer_cap, line_ceiling);
    if (!(cut == whole)) __builtin_trap();
  }
  return 0;
}
