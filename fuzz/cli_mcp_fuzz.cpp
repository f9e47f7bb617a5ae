// Lines an MCP client writes to `kelvo mcp`, and peers' answers as the server frames
// them. A reply is one compact JSON object whose members are in byte order at every
// level and whose id is the request's, written as it was read. A framed swarm answer
// has exactly one line opening the fence and one closing it, and its question line
// holds no line break.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/mcp.h"
#include "store/database.h"
#include "store/store.h"
#include "util/json.h"

namespace {

using kelvo::util::JsonValue;

bool sorted_everywhere(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Array) {
    for (const auto& item : v.items)
      if (!sorted_everywhere(item)) return false;
  }
  if (v.kind != JsonValue::Kind::Object) return true;
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (i && v.members[i - 1].first > v.members[i].first) return false;
    if (!sorted_everywhere(v.members[i].second)) return false;
  }
  return true;
}

const JsonValue* member(const JsonValue& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

void check_reply(std::string_view line) {
  const auto request = kelvo::util::parse_json(line);
  // The store the environment names, as the server would open it.
  static const kelvo::store::StoreHandle store = kelvo::store::Store::at(kelvo::store::resolve_database_path());
  const auto reply = kelvo::cli::handle_mcp_message(store, line);
  if (!reply) return;
  const auto parsed = kelvo::util::parse_json(*reply);
  if (!parsed || parsed->kind != JsonValue::Kind::Object || !sorted_everywhere(*parsed)) __builtin_trap();
  std::string compact;
  kelvo::util::json_append_sorted(compact, *parsed);
  if (compact != *reply || reply->find('\n') != std::string::npos) __builtin_trap();
  const JsonValue* id = member(*parsed, "id");
  if (!id) __builtin_trap();
  std::string echoed, expected = "null";
  kelvo::util::json_append_sorted(echoed, *id);
  if (request) {
    const JsonValue* asked = member(*request, "id");
    if (!asked) __builtin_trap();  // a notification got a reply
    expected.clear();
    kelvo::util::json_append_sorted(expected, *asked);
  }
  if (echoed != expected) __builtin_trap();
}

void check_fence(std::string_view data) {
  const auto cut = data.find('\0');
  const std::string_view question = data.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
  const std::string text = kelvo::cli::format_mcp_answer(question, body, "L2 (swarm P2P)", 85, true);
  std::size_t begins = 0, ends = 0, pos = 0, line_no = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    begins += line.starts_with("--- BEGIN UNVERIFIED PEER CONTENT ---");
    ends += line.starts_with("--- END UNVERIFIED PEER CONTENT ---");
    if (line_no++ == 0 && (line.find('\r') != std::string_view::npos || line.find("\u2028") != std::string_view::npos))
      __builtin_trap();
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (begins != 1 || ends != 1) __builtin_trap();
}

}  // namespace

// Tools reach the store and the daemon socket: both point into a folder of our own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/kelvo-mcp-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("HOME", dir, 1);
  ::setenv("KELVO_SOCK", (std::string(dir) + "/none.sock").c_str(), 1);
  ::unsetenv("KELVO_DB");
  ::unsetenv("KELVO_ENV_FILE");
  ::unsetenv("OPENAI_API_KEY");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) check_fence(rest);
  else check_reply(rest);
  return 0;
}
