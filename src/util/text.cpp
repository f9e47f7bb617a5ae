/*
 * Decodes, checks and repairs UTF-8 with one decoder, well_formed_length, which is_valid_utf8,
 * next_code_point, lossy_utf8 and trim_white_space all share, so they agree on which bytes are
 * ill-formed and how far a bad sequence reaches. Character classes and lower-casing above ASCII go
 * to ICU, with ASCII answered inline first. to_lower_full hands ICU only repaired text, going
 * UTF-8 to UTF-16 and back.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace kelvo::util {

namespace {

// Length of the well-formed sequence starting at pos, or 0 when ill-formed; on
// failure `consumed` is the length of the maximal ill-formed subpart (at least 1).
std::size_t well_formed_length(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& consumed) {
  // pos must be below s.size(); every caller checks that first. consumed starts at 1 so even a bad
  // lead byte moves the caller on.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  consumed = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the second byte: E0 needs A0 or more (no overlong three-byte forms), ED
  // stops at 9F (no surrogates), F0 needs 90 or more (no overlong four-byte forms), F4 stops at 8F
  // (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and bare continuation bytes 80 to BF cannot start a sequence.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Running out of bytes fails with consumed covering the good bytes seen, so a truncated
    // "\xe2\x82" is one two-byte subpart and one U+FFFD.
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // consumed grows only after a byte passes, so on a bad byte it counts the good bytes before
    // it; the bad byte is decoded afresh by the next call.
    consumed = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path: eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t w;
      __builtin_memcpy(&w, bytes.data() + pos, 8);
      // A byte with its top bit set breaks out with pos still at the start of this eight-byte
      // block, so the decoder below finds it.
      if (w & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    char32_t cp;
    std::size_t consumed;
    const std::size_t n = well_formed_length(bytes, pos, cp, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp;
  std::size_t consumed;
  const std::size_t n = well_formed_length(text, pos, cp, consumed);
  // Example: "a\xffz" at pos 1: 0xFF is no lead byte, consumed is 1, so U+FFFD is returned and pos
  // lands on 'z'.
  if (n == 0) {
    pos += consumed;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is returned as one copy, without re-encoding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts bytes that are not continuation bytes, which equals the character count only for valid
  // text.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

int decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  // Only general category Nd counts; numeric characters of Nl or No return -1.
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool is_alphanumeric(char32_t cp) {
  // cp | 0x20 folds A-Z onto a-z for one range test.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    // begin moves only past White_Space characters, so it stops on the first that is not.
    if (!is_white_space(next_code_point(text, p))) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t cp = next_code_point(text, p);
    // Decoding that does not end exactly at end means an ill-formed tail, which is kept, not
    // trimmed.
    if (p != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  // ICU's converter needs valid UTF-8, so bad bytes become U+FFFD first; any ICU failure below
  // returns this repaired text.
  const std::string valid = lossy_utf8(text);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // This first call only measures the UTF-16 length; the overflow error it sets is expected, hence
  // the reset.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  // Lower-casing can lengthen text (U+0130 becomes two units); if ICU still reports overflow,
  // lower_len is the needed length and the call is repeated with that room.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(lower_len) + 1);
    err = U_ZERO_ERROR;
    lower_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return valid;
  // One UTF-16 unit needs at most three UTF-8 bytes, so this always fits; out is then cut to the
  // length written.
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), lower_len, &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string two_decimals(double v) {
  // A whole number of hundredths (every hit rate stored: 100.00, 85.00) is written
  // directly: v is then the double nearest that number, far closer to it than to any
  // other, so printf would write the same, and its floating-point formatter is code a
  // cached ask touches for nothing else. A sign, NaN or a very large value goes to printf.
  const double hundredths = v * 100;
  // Example: 85.0 gives hundredths 8500, n / 100 = 85, digits 0 and 0, so "85.00"; -0.0 fails the
  // sign test and printf writes "-0.00". The 1e9 bound keeps n well inside 64 bits.
  if (!std::signbit(v) && v < 1e9 && hundredths == std::floor(hundredths) && hundredths / 100 == v) {
    const auto n = static_cast<std::uint64_t>(hundredths);
    std::string out = std::to_string(n / 100);
    out += '.';
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
    return out;
  }
  // 400 bytes hold "%.2f" of the largest double: about 309 integer digits plus sign, point and two
  // decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace kelvo::util
