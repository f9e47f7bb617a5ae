/*
 * Encodes and decodes bytes in several forms: little-endian base-128 varints, base58, base32, hex
 * text and protobuf fields. The protobuf reader and writer are built on the varint pair. Each
 * decoder returns nullopt rather than a partial result on any bad input. Parsed protobuf fields
 * borrow spans of the input buffer, so that buffer must outlive them.
 */
#include "net/encoding.h"

#include <algorithm>
#include <array>

namespace kelvo::net {

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 300 gives
// 0xAC 0x02.
void append_uvarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint64_t> read_uvarint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < MAX_UVARINT_BYTES; ++i) {
    if (pos + i >= in.size()) return std::nullopt;
    std::uint8_t b = in[pos + i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return std::nullopt;  // a trailing zero group is not minimal
      pos += i + 1;
      return value;
    }
  }
  // Nine bytes that all have the continuation bit set are refused as overlong.
  return std::nullopt;
}

namespace {
constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view BASE32_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
}  // namespace

// Treats the bytes as one big-endian number and converts it to base 58 by repeated
// multiply-and-add, keeping the result big-endian in the tail of digits. Each leading zero byte
// becomes a leading '1'. Example: {0x00, 0x00, 0x01} gives "11" followed by digit 1, which is '2',
// so "112".
std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t length = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    std::size_t j = 0;
    // length counts the low digits in use, so each byte touches only those plus any carry out,
    // computing digits = digits × 256 + byte.
    for (auto it = digits.rbegin(); (carry != 0 || j < length) && it != digits.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    length = j;
  }
  // Drops the unused head of digits and any zero digits still in front of the value.
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - length);
  while (it != digits.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(BASE58_ALPHABET[*it]);
  return out;
}

// The reverse of base58_encode. Each leading '1' gives a zero byte, and the rest is converted from
// base 58 into big-endian bytes. Any character outside the alphabet, such as '0', 'O', 'I' or 'l',
// fails. "112" gives back {0x00, 0x00, 0x01}, and empty text gives no bytes.
std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> b256((text.size() - ones) * 733 / 1000 + 1, 0);  // log(58)/log(256)
  std::size_t length = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto pos = BASE58_ALPHABET.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    int carry = static_cast<int>(pos);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < length) && it != b256.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    length = j;
  }
  auto it = b256.begin() + static_cast<std::ptrdiff_t>(b256.size() - length);
  while (it != b256.end() && *it == 0) ++it;
  Bytes out(ones, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

// Emits five bits per character from the top of a bit buffer and pads the last partial group with
// zero bits on the right. Example: {0xFF} gives index 31, '7', then the three leftover one bits
// padded to 11100, index 28, '4', so "74".
std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Fewer than five bits are kept between bytes, so losing the buffer's top bits to the 32-bit
    // width loses nothing.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(BASE32_ALPHABET[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 31]);
  return out;
}

// Accepts upper or lower case and emits a byte as soon as eight bits are buffered.
std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto pos = BASE32_ALPHABET.find(lower);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fails when five or more bits are left, which is a whole character with no byte, or when the
  // padding bits are not zero. "74" leaves two zero bits and passes; "75" leaves a one bit and
  // fails.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 15]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // Two digits make each byte, in either case. An odd length or any other character fails.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

namespace pb {

// Reads fields until the input ends. Each is a varint key holding the field number above three
// wire-type bits, then a value shaped by that type. Field number 0 or over 2^29 − 1 fails, as do
// wire types 3, 4, 6 and 7. Repeated numbers are all kept, in order. Len, I32 and I64 values are
// spans into in, not copies.
std::optional<std::vector<Field>> parse(std::span<const std::uint8_t> in) {
  std::vector<Field> fields;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto key = read_uvarint(in, pos);
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return std::nullopt;
    Field f;
    f.number = static_cast<std::uint32_t>(*key >> 3);
    switch (*key & 7) {
      case 0: {
        auto v = read_uvarint(in, pos);
        if (!v) return std::nullopt;
        f.type = WireType::Varint;
        f.varint = *v;
        break;
      }
      case 2: {
        auto len = read_uvarint(in, pos);
        // The length is compared with what is left, so a huge length cannot overflow pos + len.
        if (!len || *len > in.size() - pos) return std::nullopt;
        f.type = WireType::Len;
        f.bytes = in.subspan(pos, static_cast<std::size_t>(*len));
        pos += static_cast<std::size_t>(*len);
        break;
      }
      case 1:
      case 5: {
        std::size_t n = (*key & 7) == 1 ? 8 : 4;
        if (n > in.size() - pos) return std::nullopt;
        f.type = (*key & 7) == 1 ? WireType::I64 : WireType::I32;
        f.bytes = in.subspan(pos, n);
        pos += n;
        break;
      }
      default:
        return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

void put_varint_field(Bytes& out, std::uint32_t number, std::uint64_t value) {
  // The key is number << 3 with wire type 0, so field 1 has key 0x08.
  append_uvarint(out, (static_cast<std::uint64_t>(number) << 3) | 0);
  append_uvarint(out, value);
}

void put_bytes_field(Bytes& out, std::uint32_t number, std::span<const std::uint8_t> value) {
  // Wire type 2 writes the key, the byte length, then the bytes; field 3 has key 0x1A.
  append_uvarint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  append_uvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace pb
}  // namespace kelvo::net
