#pragma once
// UTF-8 and Unicode helpers. Lengths are UTF-8 bytes unless a name says characters;
// Unicode properties and the full lower-case mapping come from ICU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::util {

// True when bytes form well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value at pos and advances pos; an ill-formed sequence yields
// U+FFFD and advances by one maximal subpart, so decoding never stalls.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values of a valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// The value 0-9 of a decimal digit (general category Nd: ASCII, full-width, Arabic-Indic
// ...), or -1 for any other character.
int decimal_digit_value(char32_t cp);

// The text with White_Space characters removed from both ends.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of a text (context-aware: a final capital sigma
// becomes the final sigma; U+0130 becomes "i" and U+0307).
std::string to_lower_full(std::string_view text);

// Lower-case hexadecimal of bytes, most significant nibble first.
std::string to_hex(const std::uint8_t* data, std::size_t len);

// What printf's "%.2f" writes for v: C's rounding of the exact binary value.
std::string two_decimals(double v);

}  // namespace kelvo::util
