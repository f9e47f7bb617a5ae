/*
 * Converts the four swarm records to compact JSON and back. The writers chain
 * util::JsonObjectWriter calls member by member, in the same order as the Field tables. The
 * readers run one nlohmann::json SAX pass over the payload into a RecordReader driven by a
 * per-record Field table. Each table entry names a member, gives the JSON kind it accepts, says
 * whether it is required, and holds a lambda that stores a converted Value into the record. The
 * reader accepts either an object keyed by member name or an array whose positions follow table
 * order, and read_record turns the reader's final state into a Result.
 */
#include "p2p/records.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>

#include "util/json.h"

namespace kelvo::p2p {

namespace {

// ---------------------------------------------------------------------------
// Reading

enum class FieldType { Text, U64, I64, U8, F32, Bool, Bytes };

using Value = std::variant<std::string, std::uint64_t, std::int64_t, std::uint8_t, float, bool,
                           std::vector<std::uint8_t>>;

// One readable member: the JSON name that keys are matched against, the kind of value accepted,
// whether the top container may close without it, and a setter. The setter does std::get on the
// member's own type, so type must produce exactly that Value alternative (Text for std::string, U8
// for uint8_t and so on), or std::get throws.
template <class Record>
struct Field {
  const char* name;
  FieldType type;
  bool required;
  void (*assign)(Record&, Value&&);
};

// Field tables in member order; the required fields come first in every record, so a
// positional array may leave out only trailing optional members.
#define KELVO_FIELD(R, member, type, req)                                                  \
  Field<R> {                                                                              \
    #member, FieldType::type, req, [](R& r, Value&& v) {                                  \
      r.member = std::get<decltype(r.member)>(std::move(v));                              \
    }                                                                                     \
  }

// Table order is also positional order: in an array the fifth value is min_similarity, and only
// signature may be left off the end.
const Field<SwarmQueryRequest> QUERY_FIELDS[] = {
    KELVO_FIELD(SwarmQueryRequest, request_id, Text, true),
    KELVO_FIELD(SwarmQueryRequest, asker_peer_id, Text, true),
    KELVO_FIELD(SwarmQueryRequest, question, Text, true),
    KELVO_FIELD(SwarmQueryRequest, simhash, U64, true),
    KELVO_FIELD(SwarmQueryRequest, min_similarity, F32, true),
    KELVO_FIELD(SwarmQueryRequest, signature, Bytes, false),
};

// Seven required members, so a positional array holds between 7 and 10 values.
const Field<SwarmQueryResponse> RESPONSE_FIELDS[] = {
    KELVO_FIELD(SwarmQueryResponse, request_id, Text, true),
    KELVO_FIELD(SwarmQueryResponse, responder_peer_id, Text, true),
    KELVO_FIELD(SwarmQueryResponse, question, Text, true),
    KELVO_FIELD(SwarmQueryResponse, content, Text, true),
    KELVO_FIELD(SwarmQueryResponse, simhash, U64, true),
    KELVO_FIELD(SwarmQueryResponse, provider, Text, true),
    KELVO_FIELD(SwarmQueryResponse, model, Text, true),
    KELVO_FIELD(SwarmQueryResponse, content_hash, Text, false),
    KELVO_FIELD(SwarmQueryResponse, pow, Text, false),
    KELVO_FIELD(SwarmQueryResponse, signature, Bytes, false),
};

// Six required members. An absent hop_ttl keeps the record's default of 16, because a setter runs
// only for members that appear.
const Field<SwarmInferenceMessage> INFERENCE_FIELDS[] = {
    KELVO_FIELD(SwarmInferenceMessage, question, Text, true),
    KELVO_FIELD(SwarmInferenceMessage, content, Text, true),
    KELVO_FIELD(SwarmInferenceMessage, timestamp, I64, true),
    KELVO_FIELD(SwarmInferenceMessage, simhash, U64, true),
    KELVO_FIELD(SwarmInferenceMessage, provider, Text, true),
    KELVO_FIELD(SwarmInferenceMessage, model, Text, true),
    KELVO_FIELD(SwarmInferenceMessage, content_hash, Text, false),
    KELVO_FIELD(SwarmInferenceMessage, hop_ttl, U8, false),
    KELVO_FIELD(SwarmInferenceMessage, is_truncated, Bool, false),
    KELVO_FIELD(SwarmInferenceMessage, pow, Text, false),
    KELVO_FIELD(SwarmInferenceMessage, signature, Bytes, false),
};

// Five required members; a signature that is left out stays empty.
const Field<SwarmTombstoneMessage> TOMBSTONE_FIELDS[] = {
    KELVO_FIELD(SwarmTombstoneMessage, content_hash, Text, true),
    KELVO_FIELD(SwarmTombstoneMessage, simhash, U64, true),
    KELVO_FIELD(SwarmTombstoneMessage, timestamp, I64, true),
    KELVO_FIELD(SwarmTombstoneMessage, reporter_peer_id, Text, true),
    KELVO_FIELD(SwarmTombstoneMessage, reason, Text, true),
    KELVO_FIELD(SwarmTombstoneMessage, signature, Bytes, false),
};

#undef KELVO_FIELD

// The nearest 32-bit float to a JSON number's text, without a detour through double.
float parse_f32(std::string text) {
  // The JSON lexer writes the decimal point of the C library's locale into its token.
  for (char& c : text)
    if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
  // Built once, on the first call. strtof_l then reads '.' as the decimal point whatever the
  // global locale is, and rounds the decimal text straight to float.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return ::strtof_l(text.c_str(), nullptr, c_locale);
}

using Json = nlohmann::json;

// SAX handler that fills one Record as the parser reports events. depth_ tracks nesting, and depth
// 1 is the record's own container, whose values are matched to fields. A Bytes field's array is
// collected into bytes_ while in_bytes_ is set. A value under an unknown member is passed over
// while skip_base_ is set, including any nested containers. Any callback that returns false stops
// the parse, and only the first failure message is kept.
template <class Record>
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  RecordReader(std::span<const Field<Record>> fields, const char* type_name)
      : fields_(fields), type_name_(type_name) {}

  // Succeeds only when the parser reported success and the top container closed with every
  // required member present. Otherwise it returns the first recorded error, or a generic one,
  // prefixed with the record's type name. The record is moved out, so a second call sees a
  // moved-from record.
  util::Result<Record> take(bool parsed) {
    if (!parsed || !finished_) {
      if (error_.empty()) error_ = "not a JSON object or array";
      return util::fail(std::string(type_name_) + ": " + error_);
    }
    return std::move(record_);
  }

  // null matches no field type. A null value for a known field therefore fails, while a null under
  // an unknown member is skipped.
  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(static_cast<std::int64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<std::uint64_t>(v)); }
  // Only the literal text is kept, and the double the lexer computed is dropped, so an F32 field
  // rounds the text exactly once.
  bool number_float(number_float_t, const string_t& text) override { return scalar(FloatText{text}); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override { return start_container(false); }
  bool end_object() override { return end_container(); }
  bool start_array(std::size_t) override { return start_container(true); }
  bool end_array() override { return end_container(); }

  // Keys are compared exactly, case included, against each table name. A known name may appear
  // only once. An unknown name leaves field_ at -1, so the value that follows it is skipped. Keys
  // inside a skipped value are ignored.
  bool key(string_t& name) override {
    if (skip_base_ >= 0) return true;
    field_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (name == fields_[i].name) {
        if (seen_[i]) return fail(std::string("duplicate member ") + fields_[i].name);
        seen_[i] = true;
        field_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  // Keeps a message set earlier by a callback in place of the parser's own.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  struct FloatText {
    std::string text;
  };
  using Scalar = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, FloatText, std::string>;

  // Only the first message is kept; returning false stops the parse.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // The field the next value of the top container belongs to; -1 skips it.
  bool next_field(int& out) {
    // In an object, key already chose the field. Clearing field_ here means each key is consumed
    // by exactly one value.
    if (!positional_) {
      out = field_;
      field_ = -1;
      return true;
    }
    // Positional values take table slots in order and mark them seen, so the required check in
    // end_container works the same way for both forms.
    if (position_ >= fields_.size())
      return fail("positional array longer than " + std::to_string(fields_.size()) + " members");
    seen_[position_] = true;
    out = static_cast<int>(position_++);
    return true;
  }

  bool scalar(Scalar v) {
    if (skip_base_ >= 0) return true;
    // Every element of a signature array must be an integer from 0 to 255. Text such as 1.0
    // arrives as FloatText and is refused.
    if (in_bytes_) {
      std::uint64_t n;
      if (auto* u = std::get_if<std::uint64_t>(&v)) n = *u;
      else if (auto* i = std::get_if<std::int64_t>(&v); i && *i >= 0) n = static_cast<std::uint64_t>(*i);
      else return fail("signature holds a value that is not a byte");
      if (n > 255) return fail("signature holds a value above 255");
      bytes_.push_back(static_cast<std::uint8_t>(n));
      return true;
    }
    // A bare top-level value, such as a string or null, is not a record.
    if (depth_ == 0) return fail("not a JSON object or array");
    int f;
    if (!next_field(f)) return false;
    if (f < 0) return true;
    const auto& field = fields_[static_cast<std::size_t>(f)];
    auto bad = [&] { return fail(std::string("member ") + field.name + " has the wrong type"); };
    Value out;
    switch (field.type) {
      case FieldType::Text:
        if (auto* s = std::get_if<std::string>(&v)) out = std::move(*s);
        else return bad();
        break;
      // Non-negative integer tokens normally arrive as uint64. The int64 branch still takes a
      // non-negative signed value; negatives are refused.
      case FieldType::U64:
        if (auto* u = std::get_if<std::uint64_t>(&v)) out = *u;
        else if (auto* i = std::get_if<std::int64_t>(&v); i && *i >= 0) out = static_cast<std::uint64_t>(*i);
        else return bad();
        break;
      // An unsigned value up to INT64_MAX is narrowed. 9223372036854775808 is one above that and
      // fails.
      case FieldType::I64:
        if (auto* i = std::get_if<std::int64_t>(&v)) out = *i;
        else if (auto* u = std::get_if<std::uint64_t>(&v);
                 u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out = static_cast<std::int64_t>(*u);
        else return bad();
        break;
      // n stays -1 for any non-integer, and a uint64 above 255 is mapped to -1 before the range
      // check. So 256, -1 and 8.0 all fail, while 0 and 255 read.
      case FieldType::U8: {
        std::int64_t n = -1;
        if (auto* u = std::get_if<std::uint64_t>(&v)) n = *u > 255 ? -1 : static_cast<std::int64_t>(*u);
        else if (auto* i = std::get_if<std::int64_t>(&v)) n = *i;
        if (n < 0 || n > 255) return bad();
        out = static_cast<std::uint8_t>(n);
        break;
      }
      // Integer tokens convert directly, so 85 gives 85.0f. Float text goes through parse_f32,
      // where text beyond the float range, such as 1e39, gives infinity rather than a failure.
      case FieldType::F32:
        if (auto* u = std::get_if<std::uint64_t>(&v)) out = static_cast<float>(*u);
        else if (auto* i = std::get_if<std::int64_t>(&v)) out = static_cast<float>(*i);
        else if (auto* t = std::get_if<FloatText>(&v)) out = parse_f32(t->text);
        else return bad();
        break;
      case FieldType::Bool:
        if (auto* b = std::get_if<bool>(&v)) out = *b;
        else return bad();
        break;
      // A Bytes field must be an array, which start_container handles, so a scalar here is a type
      // error (for example, a signature given as a string).
      case FieldType::Bytes:
        return bad();
    }
    field.assign(record_, std::move(out));
    return true;
  }

  bool start_container(bool is_array) {
    if (skip_base_ >= 0) {
      ++depth_;
      return true;
    }
    if (in_bytes_) return fail("signature holds a value that is not a byte");
    // The first container decides the form: an array means positional.
    if (depth_ == 0) {
      positional_ = is_array;
      depth_ = 1;
      return true;
    }
    int f;
    if (!next_field(f)) return false;
    // A container value under an unknown member. Record the current depth so that end_container
    // stops skipping when the depth returns to it.
    if (f < 0) {
      skip_base_ = depth_;
      ++depth_;
      return true;
    }
    const auto& field = fields_[static_cast<std::size_t>(f)];
    // The only container a field accepts is an array for a Bytes field.
    if (field.type != FieldType::Bytes || !is_array)
      return fail(std::string("member ") + field.name + " has the wrong type");
    in_bytes_ = true;
    bytes_field_ = f;
    bytes_.clear();
    ++depth_;
    return true;
  }

  bool end_container() {
    --depth_;
    // Example: with skip_base_ at 1, an unknown member's [1,{"b":null}] raises the depth to 3, and
    // the two closes bring it back to 1, which ends the skip.
    if (skip_base_ >= 0) {
      if (depth_ == skip_base_) skip_base_ = -1;
      return true;
    }
    // Closing the signature array stores the collected bytes, which may be none.
    if (in_bytes_) {
      in_bytes_ = false;
      fields_[static_cast<std::size_t>(bytes_field_)].assign(record_, Value(std::move(bytes_)));
      bytes_ = {};
      return true;
    }
    // The top container closed: every required member must be there.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen_[i]) {
        // For a query, this gives "positional array shorter than 5 of 6 members".
        if (positional_) {
          std::size_t required = 0;
          for (const auto& f : fields_) required += f.required ? 1 : 0;
          return fail("positional array shorter than " + std::to_string(required) + " of " +
                      std::to_string(fields_.size()) + " members");
        }
        return fail(std::string("missing member ") + fields_[i].name);
      }
    }
    // finished_ is set only here; take fails without it.
    finished_ = true;
    return true;
  }

  std::span<const Field<Record>> fields_;
  const char* type_name_;
  Record record_{};
  std::string error_;
  // One flag per table entry. read_record asserts that no table has more than 16 entries.
  bool seen_[16] = {};
  int depth_ = 0;
  bool positional_ = false;
  // Field chosen by the most recent object key, or -1 for an unknown name.
  int field_ = -1;
  std::size_t position_ = 0;
  int skip_base_ = -1;  // depth at which a skipped container value ends, or -1
  bool in_bytes_ = false;
  int bytes_field_ = -1;
  std::vector<std::uint8_t> bytes_;
  bool finished_ = false;
};

template <class Record, std::size_t N>
util::Result<Record> read_record(std::string_view payload, const Field<Record> (&fields)[N], const char* type_name) {
  static_assert(N <= 16);
  // The JSON library would skip a byte-order mark; a payload is JSON text and nothing else.
  if (payload.starts_with("\xEF\xBB\xBF")) return util::fail(std::string(type_name) + ": byte-order mark");
  RecordReader<Record> reader(std::span<const Field<Record>>(fields, N), type_name);
  // strict rejects anything after the first value, such as a second object or trailing text. With
  // ignore_comments false, a comment is a parse error.
  const bool parsed = Json::sax_parse(payload.begin(), payload.end(), &reader, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  return reader.take(parsed);
}

}  // namespace

// Writes each byte as a decimal number, separated by commas with no spaces; an empty signature
// gives [].
void write_signature_json(std::string& out, const std::vector<std::uint8_t>& signature) {
  out.push_back('[');
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(static_cast<unsigned>(signature[i]));
  }
  out.push_back(']');
}

namespace {
std::string signature_json(const std::vector<std::uint8_t>& signature) {
  std::string out;
  write_signature_json(out, signature);
  return out;
}
}  // namespace

// Every member is written, including signature, which may be []. The output is an object whose
// keys match QUERY_FIELDS, so it reads back.
std::string to_json(const SwarmQueryRequest& r) {
  return util::JsonObjectWriter()
      .text("request_id", r.request_id)
      .text("asker_peer_id", r.asker_peer_id)
      .text("question", r.question)
      .u64("simhash", r.simhash)
      .f32("min_similarity", r.min_similarity)
      .raw("signature", signature_json(r.signature))
      .finish();
}

std::string to_json(const SwarmQueryResponse& r) {
  return util::JsonObjectWriter()
      .text("request_id", r.request_id)
      .text("responder_peer_id", r.responder_peer_id)
      .text("question", r.question)
      .text("content", r.content)
      .u64("simhash", r.simhash)
      .text("provider", r.provider)
      .text("model", r.model)
      .text("content_hash", r.content_hash)
      .text("pow", r.pow)
      .raw("signature", signature_json(r.signature))
      .finish();
}

// author is not written, so a round trip leaves it empty.
std::string to_json(const SwarmInferenceMessage& r) {
  return util::JsonObjectWriter()
      .text("question", r.question)
      .text("content", r.content)
      .i64("timestamp", r.timestamp)
      .u64("simhash", r.simhash)
      .text("provider", r.provider)
      .text("model", r.model)
      .text("content_hash", r.content_hash)
      .u64("hop_ttl", r.hop_ttl)
      .boolean("is_truncated", r.is_truncated)
      .text("pow", r.pow)
      .raw("signature", signature_json(r.signature))
      .finish();
}

std::string to_json(const SwarmTombstoneMessage& r) {
  return util::JsonObjectWriter()
      .text("content_hash", r.content_hash)
      .u64("simhash", r.simhash)
      .i64("timestamp", r.timestamp)
      .text("reporter_peer_id", r.reporter_peer_id)
      .text("reason", r.reason)
      .raw("signature", signature_json(r.signature))
      .finish();
}

// Each reader pairs a field table with the record name used as the error prefix.
util::Result<SwarmQueryRequest> query_request_from_json(std::string_view payload) {
  return read_record(payload, QUERY_FIELDS, "SwarmQueryRequest");
}

util::Result<SwarmQueryResponse> query_response_from_json(std::string_view payload) {
  return read_record(payload, RESPONSE_FIELDS, "SwarmQueryResponse");
}

util::Result<SwarmInferenceMessage> inference_from_json(std::string_view payload) {
  return read_record(payload, INFERENCE_FIELDS, "SwarmInferenceMessage");
}

util::Result<SwarmTombstoneMessage> tombstone_from_json(std::string_view payload) {
  return read_record(payload, TOMBSTONE_FIELDS, "SwarmTombstoneMessage");
}

}  // namespace kelvo::p2p
