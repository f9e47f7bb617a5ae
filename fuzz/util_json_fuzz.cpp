// The strict JSON reader under every wire format: any text, nested as deep as a peer likes.
#include <cstdint>
#include <string_view>

#include "util/json.h"
#include "util/text.h"

namespace {
// Strings of an accepted document are valid UTF-8, and nesting stays within the limit.
void check(const kelvo::util::JsonValue& v, int depth) {
  using Kind = kelvo::util::JsonValue::Kind;
  if (depth > kelvo::util::JSON_MAX_DEPTH) __builtin_trap();
  if (v.kind == Kind::String && !kelvo::util::is_valid_utf8(v.text)) __builtin_trap();
  for (const auto& item : v.items) check(item, depth + 1);
  for (const auto& [name, member] : v.members) {
    if (!kelvo::util::is_valid_utf8(name)) __builtin_trap();
    check(member, depth + 1);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = kelvo::util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) check(*v, 1);
  return 0;
}
