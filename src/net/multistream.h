#pragma once
// multistream-select 1.0: agreeing on the protocol of a connection or stream. Messages
// are a uvarint length, the text and a line feed. The dialer proposes protocols in
// order of preference; the listener echoes the one it speaks or answers "na".
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/io.h"

namespace kelvo::net::multistream {

inline constexpr std::string_view PROTOCOL_ID = "/multistream/1.0.0";
inline constexpr std::string_view NOT_AVAILABLE = "na";
inline constexpr std::string_view LIST = "ls";
// A longer message is refused: protocol ids are short, and a peer may not make us buffer.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024;
// Proposals a listener answers before it gives up on a dialer that never finds a match.
inline constexpr std::size_t MAX_PROPOSALS = 64;

Bytes encode_message(std::string_view text);

// Incremental decoder over bytes that arrive in pieces (also the fuzzing entry point).
class Reader {
 public:
  // Appends bytes; false once the input is malformed (then stays false).
  bool feed(std::span<const std::uint8_t> bytes);
  // The next complete message without its line feed, if one is buffered.
  std::optional<std::string> next();
  bool failed() const { return failed_; }

 private:
  Bytes buf_;
  bool failed_ = false;
};

// Reads one message, byte by byte from the stream's own buffer, so that bytes the peer
// pipelined after it (the first data of a lazily negotiated stream) stay unread.
Task<util::Result<std::string>> read_message(ByteStream& s);

// Dialer: proposes each protocol in turn and returns the one the listener accepted.
Task<util::Result<std::string>> select_outbound(ByteStream& s, std::span<const std::string> protocols);

// Listener: answers proposals until one of supported is proposed, and returns it.
Task<util::Result<std::string>> select_inbound(ByteStream& s, std::span<const std::string> supported);

// The body of an "ls" answer: each protocol as a message, then a line feed.
Bytes encode_list(std::span<const std::string> protocols);

}  // namespace kelvo::net::multistream
