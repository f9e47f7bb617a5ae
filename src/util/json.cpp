/*
 * Writes JSON text and reads it into an ordered tree. json_append_string and append_shortest write
 * single values, and JsonObjectWriter appends one object member by member to its string until
 * finish. parse_json drives nlohmann's SAX parser with DomBuilder, which keeps members in the
 * order read and bounds nesting, and json_append_sorted writes a parsed tree back with object keys
 * sorted.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kelvo::util {

void json_append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {
// to_chars with no format gives the shortest text that reads back to the same value; ".0" is added
// when it has neither '.' nor 'e', so 2.0 is "2.0" while 1e+20 stays. NaN and infinities have no
// JSON form and become null.
template <class F>
void append_shortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}
}  // namespace

void json_append_f64(std::string& out, double value) { append_shortest(out, value); }
void json_append_f32(std::string& out, float value) { append_shortest(out, value); }

// A comma goes before each member once out_ is longer than one character; duplicate names are not
// checked.
void JsonObjectWriter::name(std::string_view n) {
  if (out_.size() > 1) out_.push_back(',');
  json_append_string(out_, n);
  out_.push_back(':');
}
JsonObjectWriter& JsonObjectWriter::text(std::string_view n, std::string_view v) {
  name(n);
  json_append_string(out_, v);
  return *this;
}
JsonObjectWriter& JsonObjectWriter::u64(std::string_view n, std::uint64_t v) {
  name(n);
  out_ += std::to_string(v);
  return *this;
}
JsonObjectWriter& JsonObjectWriter::i64(std::string_view n, std::int64_t v) {
  name(n);
  out_ += std::to_string(v);
  return *this;
}
JsonObjectWriter& JsonObjectWriter::f64(std::string_view n, double v) {
  name(n);
  json_append_f64(out_, v);
  return *this;
}
JsonObjectWriter& JsonObjectWriter::f32(std::string_view n, float v) {
  name(n);
  json_append_f32(out_, v);
  return *this;
}
JsonObjectWriter& JsonObjectWriter::boolean(std::string_view n, bool v) {
  name(n);
  out_ += v ? "true" : "false";
  return *this;
}
// Appended unchecked: json must already be one valid JSON value.
JsonObjectWriter& JsonObjectWriter::raw(std::string_view n, std::string_view json) {
  name(n);
  out_ += json;
  return *this;
}
// out_ is moved from, so the writer is spent.
std::string JsonObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

// Non-number kinds give 0; a uint64 above 2^53 may be rounded.
double JsonValue::as_double() const {
  switch (kind) {
    case Kind::Int: return static_cast<double>(int_value);
    case Kind::Uint: return static_cast<double>(uint_value);
    case Kind::Float: return float_value;
    default: return 0;
  }
}

JsonValue::~JsonValue() = default;

namespace {

// Builds the ordered DOM from nlohmann's SAX events.
class DomBuilder {
 public:
  using json = nlohmann::json;
  bool null() { return put(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue j;
    j.kind = JsonValue::Kind::Bool;
    j.boolean = v;
    return put(std::move(j));
  }
  // Every non-negative integer is stored as Uint, whichever event reports it; only negatives are
  // Int.
  bool number_integer(json::number_integer_t v) {
    JsonValue j;
    if (v >= 0) {
      j.kind = JsonValue::Kind::Uint;
      j.uint_value = static_cast<std::uint64_t>(v);
    } else {
      j.kind = JsonValue::Kind::Int;
      j.int_value = v;
    }
    return put(std::move(j));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue j;
    j.kind = JsonValue::Kind::Uint;
    j.uint_value = v;
    return put(std::move(j));
  }
  // The source text is kept, so json_append_sorted writes 1.10 back as 1.10, not 1.1.
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    JsonValue j;
    j.kind = JsonValue::Kind::Float;
    j.float_value = v;
    j.text = raw;
    return put(std::move(j));
  }
  bool string(json::string_t& v) {
    JsonValue j;
    j.kind = JsonValue::Kind::String;
    j.text = std::move(v);
    return put(std::move(j));
  }
  // Binary values have no JSON text form; false ends the parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  // The key waits here until the next value or container is put into the current object.
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's description names the line and column; its "[json.exception...]"
    // tag is the library's, not ours, and never reaches a user.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = what;
    return false;
  }

  // True once a root exists and every container opened is closed.
  bool done() const { return has_root_ && stack_.empty(); }
  JsonValue take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // With no container open the value is the root; otherwise it joins the innermost, under
  // pending_key_ in an object.
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      has_root_ = true;
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.kind == JsonValue::Kind::Object) top.members.emplace_back(std::move(pending_key_), std::move(v));
    else top.items.push_back(std::move(v));
    return true;
  }
  // Each stack entry points at the last element of its parent's members or items; a parent gains
  // elements only after that child is popped, so no stack pointer is moved by a vector's growth.
  bool open(JsonValue::Kind kind) {
    // At most JSON_MAX_DEPTH containers are open; the next start fails with this message.
    if (static_cast<int>(stack_.size()) >= JSON_MAX_DEPTH) {
      error_ = "JSON nested too deeply";
      return false;
    }
    JsonValue v;
    v.kind = kind;
    if (stack_.empty()) {
      root_ = std::move(v);
      has_root_ = true;
      stack_.push_back(&root_);
      return true;
    }
    JsonValue& top = *stack_.back();
    if (top.kind == JsonValue::Kind::Object) {
      top.members.emplace_back(std::move(pending_key_), std::move(v));
      stack_.push_back(&top.members.back().second);
    } else {
      top.items.push_back(std::move(v));
      stack_.push_back(&top.items.back());
    }
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue root_;
  bool has_root_ = false;
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

// strict true rejects text after the value. A false return or an unfinished tree gives the
// builder's message, or "invalid JSON" when it has none; a library exception gives its what()
// text.
Result<JsonValue> parse_json(std::string_view text) {
  DomBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok || !builder.done()) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

// Keys sort by byte with a stable sort, so duplicates keep their order; arrays stay in order,
// floats keep their source text, and no spaces are written: {"b":1,"a":[2.50]} becomes
// {"a":[2.50],"b":1}.
void json_append_sorted(std::string& out, const JsonValue& value) {
  using Kind = JsonValue::Kind;
  switch (value.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += value.boolean ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(value.int_value); return;
    case Kind::Uint: out += std::to_string(value.uint_value); return;
    case Kind::Float: out += value.text; return;
    case Kind::String: json_append_string(out, value.text); return;
    case Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i) out.push_back(',');
        json_append_sorted(out, value.items[i]);
      }
      out.push_back(']');
      return;
    case Kind::Object: {
      std::vector<const std::pair<std::string, JsonValue>*> members;
      for (const auto& m : value.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        json_append_string(out, members[i]->first);
        out.push_back(':');
        json_append_sorted(out, members[i]->second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace kelvo::util
