#pragma once
// Exact JSON for wire formats: a compact writer with fixed escapes and shortest
// number text, and a strict reader that keeps member order and duplicates so each
// format can apply its own rules (duplicate refusal, integer versus fraction).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelvo::util {

// A JSON string: '"' and '\' escaped, \b \t \n \f \r, other controls as \u00xx
// (lower-case hex); everything else, DEL and non-ASCII included, as it is.
void json_append_string(std::string& out, std::string_view text);

// Shortest decimal that reads back as the same value; a whole number keeps ".0";
// not finite: null.
void json_append_f64(std::string& out, double value);
void json_append_f32(std::string& out, float value);

// Builds one compact object, members in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& text(std::string_view name, std::string_view value);
  JsonObjectWriter& u64(std::string_view name, std::uint64_t value);
  JsonObjectWriter& i64(std::string_view name, std::int64_t value);
  JsonObjectWriter& f64(std::string_view name, double value);
  JsonObjectWriter& f32(std::string_view name, float value);
  JsonObjectWriter& boolean(std::string_view name, bool value);
  JsonObjectWriter& raw(std::string_view name, std::string_view json);  // an already written value
  std::string finish();

 private:
  void name(std::string_view n);
  std::string out_ = "{";
};

struct JsonValue {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int (negative integers)
  std::uint64_t uint_value = 0;  // Kind::Uint (non-negative integers)
  double float_value = 0;        // Kind::Float
  std::string text;              // Kind::String; for numbers, the number's exact text
  std::vector<JsonValue> items;  // Kind::Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object, in order, duplicates kept

  // The destructor is defined out of line: clang would otherwise need the member pair
  // type complete while it is still being instantiated for this very type.
  JsonValue() = default;
  ~JsonValue();
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;

  bool is_number() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
  // Any number as a double.
  double as_double() const;
};

inline constexpr int JSON_MAX_DEPTH = 64;

// A read value written back compactly with the members of every object in ascending
// byte order of their keys (equal keys keep their order); a fraction keeps the text it
// was read with, so an echoed number is the number the peer wrote.
void json_append_sorted(std::string& out, const JsonValue& value);

// Parses exactly one JSON value; white space around it is allowed, anything else
// after it fails. Ill-formed UTF-8 in strings fails.
Result<JsonValue> parse_json(std::string_view text);

}  // namespace kelvo::util
