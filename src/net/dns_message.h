#pragma once
// DNS messages as multicast DNS carries them: the header, questions and the three record
// sections. The reader follows name compression and refuses what a hostile sender could
// use against it (pointer loops, names over 255 bytes, records past the end, messages
// over the multicast DNS size limit). The writer never compresses, so a message read and
// written again reads back the same.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelvo::net::dns {

// A multicast DNS packet is at most 9,000 bytes with its IPv4 and UDP headers.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 9000 - 20 - 8;
// A name in wire form, its length bytes and the root included.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_LABEL_BYTES = 63;
// One character-string of a TXT record.
inline constexpr std::size_t MAX_TXT_STRING_BYTES = 255;

inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t CLASS_IN = 1;
// The top bit of a record's class: cache-flush (records) or unicast-response (questions).
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;
inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;

struct Question {
  std::string name;  // dotted, without the trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = CLASS_IN;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = CLASS_IN;
  std::uint32_t ttl = 0;
  // PTR: the target name; TXT: the character-strings; any other type: the raw data.
  std::string ptr;
  std::vector<std::string> txt;
  std::vector<std::uint8_t> data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
  bool operator==(const Message&) const = default;
};

util::Result<Message> decode(std::span<const std::uint8_t> packet);
// Fails when a name or a TXT string cannot be written (over its limit, an empty label).
util::Result<std::vector<std::uint8_t>> encode(const Message& m);

// DNS names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace kelvo::net::dns
