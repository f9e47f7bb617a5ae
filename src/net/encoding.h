#pragma once
// Byte encodings shared by the peer-to-peer stack: unsigned varints (multiformats),
// base58btc, lower-case base32 without padding, and a minimal protobuf wire reader.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::net {

using Bytes = std::vector<std::uint8_t>;

// A uvarint is at most 9 bytes for 63-bit values; multiformats forbids longer ones.
inline constexpr std::size_t MAX_UVARINT_BYTES = 9;

void append_uvarint(Bytes& out, std::uint64_t value);
// Reads a minimal uvarint at pos, advancing pos; nullopt on truncation, overlong or
// non-minimal encodings.
std::optional<std::uint64_t> read_uvarint(std::span<const std::uint8_t> in, std::size_t& pos);

std::string base58_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base58_decode(std::string_view text);
std::string base32_encode(std::span<const std::uint8_t> bytes);  // RFC 4648 lower case, no padding
std::optional<Bytes> base32_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> hex_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Protobuf wire format: enough to read and write the few libp2p messages by hand.
namespace pb {
enum class WireType : std::uint8_t { Varint = 0, I64 = 1, Len = 2, I32 = 5 };

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;                  // Varint
  std::span<const std::uint8_t> bytes;       // Len (also I32/I64 raw bytes)
};

// Splits a message into fields; nullopt on malformed input.
std::optional<std::vector<Field>> parse(std::span<const std::uint8_t> in);

void put_varint_field(Bytes& out, std::uint32_t number, std::uint64_t value);
void put_bytes_field(Bytes& out, std::uint32_t number, std::span<const std::uint8_t> value);
}  // namespace pb

}  // namespace kelvo::net
