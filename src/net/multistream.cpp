/*
 * Encodes and decodes multistream-select messages and runs both sides of the negotiation over a
 * ByteStream. Each message is a uvarint length that counts the text plus its line feed; an ls
 * answer wraps a list of such messages in one more length. Reader decodes from a buffer fed in
 * arbitrary pieces, while read_message pulls one message straight from the stream. select_outbound
 * and select_inbound exchange headers, then proposals and answers, all through read_message.
 */
#include "net/multistream.h"

#include <algorithm>

namespace kelvo::net::multistream {

// The length counts the line feed: "na" encodes as 3, then 'n', 'a', '\n'.
Bytes encode_message(std::string_view text) {
  Bytes out;
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

// For /a and /b each message takes four bytes; the closing line feed makes the body 9, which is
// written first as the outer length.
Bytes encode_list(std::span<const std::string> protocols) {
  Bytes body;
  for (const auto& p : protocols) {
    auto m = encode_message(p);
    body.insert(body.end(), m.begin(), m.end());
  }
  body.push_back('\n');
  Bytes out;
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool Reader::feed(std::span<const std::uint8_t> bytes) {
  // Once failed, fed bytes are dropped rather than buffered.
  if (failed_) return false;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::string> Reader::next() {
  if (failed_) return std::nullopt;
  std::size_t pos = 0;
  // Each call decodes only the message at the front of buf_, so callers loop until it returns
  // nullopt.
  auto len = read_uvarint(buf_, pos);
  if (!len) {
    // Either too few bytes yet, or a length that can never be valid.
    if (buf_.size() >= 3) failed_ = true;
    return std::nullopt;
  }
  if (*len == 0 || *len > MAX_MESSAGE_BYTES) {
    failed_ = true;
    return std::nullopt;
  }
  // The message has not fully arrived yet. Nothing is consumed, and the length is parsed again on
  // the next call.
  if (buf_.size() - pos < *len) return std::nullopt;
  // The last of the len bytes must be the line feed.
  if (buf_[pos + *len - 1] != '\n') {
    failed_ = true;
    return std::nullopt;
  }
  std::string msg(buf_.begin() + static_cast<std::ptrdiff_t>(pos),
                  buf_.begin() + static_cast<std::ptrdiff_t>(pos + *len - 1));
  // Consumed bytes leave the front, so the next call starts at the following length.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos + *len));
  return msg;
}

Task<util::Result<std::string>> read_message(ByteStream& s) {
  std::uint64_t len = 0;
  for (int i = 0;; ++i) {
    std::uint8_t b = 0;
    if (auto r = co_await read_exact(s, {&b, 1}); !r) co_return util::fail(r.error());
    // Little-endian base 128: bytes 0x81 0x08 give 1 | 8 << 7 = 1025, which the check below
    // refuses.
    len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
    if (i == 1) co_return util::fail("multistream message too long");  // two bytes cover the limit
  }
  if (len == 0 || len > MAX_MESSAGE_BYTES) co_return util::fail("multistream message too long");
  std::string msg(len, '\0');
  if (auto r = co_await read_exact(s, {reinterpret_cast<std::uint8_t*>(msg.data()), msg.size()}); !r)
    co_return util::fail(r.error());
  // len is at least 1 here, so back() exists.
  if (msg.back() != '\n') co_return util::fail("multistream message without line feed");
  msg.pop_back();
  co_return msg;
}

namespace {
Task<util::Status> expect_header(ByteStream& s) {
  auto header = co_await read_message(s);
  if (!header) co_return util::fail(header.error());
  if (*header != PROTOCOL_ID) co_return util::fail("peer does not speak multistream-select 1.0: " + *header);
  co_return util::Status{};
}
}  // namespace

Task<util::Result<std::string>> select_outbound(ByteStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return util::fail("no protocol to propose");
  // The header and the first proposal travel together, saving a round trip.
  Bytes out = encode_message(PROTOCOL_ID);
  // Each proposal waits for its answer before the next one is sent.
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    auto m = encode_message(protocols[i]);
    out.insert(out.end(), m.begin(), m.end());
    if (auto w = co_await s.write(out); !w) co_return util::fail(w.error());
    out.clear();
    // The peer's header is read only once, before the answer to the first proposal.
    if (i == 0) {
      if (auto h = co_await expect_header(s); !h) co_return util::fail(h.error());
    }
    auto answer = co_await read_message(s);
    if (!answer) co_return util::fail(answer.error());
    if (*answer == protocols[i]) co_return protocols[i];
    // Any answer other than an echo or "na" ends the negotiation instead of moving on to the next
    // protocol.
    if (*answer != NOT_AVAILABLE) co_return util::fail("unexpected multistream answer: " + *answer);
  }
  co_return util::fail("peer supports none of the protocols proposed");
}

Task<util::Result<std::string>> select_inbound(ByteStream& s, std::span<const std::string> supported) {
  // Our header goes out at once: a dialer may wait for it before proposing.
  if (auto w = co_await s.write(encode_message(PROTOCOL_ID)); !w) co_return util::fail(w.error());
  if (auto h = co_await expect_header(s); !h) co_return util::fail(h.error());
  for (std::size_t i = 0; i < MAX_PROPOSALS; ++i) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return util::fail(proposal.error());
    // A supported proposal wins even if it is "ls", because this check comes first.
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      if (auto w = co_await s.write(encode_message(*proposal)); !w) co_return util::fail(w.error());
      co_return *proposal;
    }
    // "ls" gets the supported list and anything else gets "na"; either way the dialer may propose
    // again.
    Bytes answer = *proposal == LIST ? encode_list(supported) : encode_message(NOT_AVAILABLE);
    if (auto w = co_await s.write(answer); !w) co_return util::fail(w.error());
  }
  co_return util::fail("too many multistream proposals");
}

}  // namespace kelvo::net::multistream
