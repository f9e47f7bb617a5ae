// The updater's readers of outside bytes, chosen by the first byte: the GitHub release
// document, the checksum manifest, version texts, the two archive formats, and the
// MCP client file, whose rewrite must read back to itself.
#include <cstdint>
#include <string_view>

#include "install/mcp_config.h"
#include "install/release.h"
#include "install/update.h"
#include "util/json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::install;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto r = parse_github_release(body)) {
        if (r->tag != kelvo::util::trim_white_space(r->tag) || r->version.starts_with('v')) __builtin_trap();
      }
      break;
    case 1:
      (void)verify_manifest(body, "kelvo-linux-x64.tar.gz", "release file");
      break;
    case 2:
      (void)parse_version(body);
      break;
    case 3:
      if (auto r = extract_binary("kelvo-linux-x64.tar.gz", body, EXTRACTION_CAP); r && r->size() >= EXTRACTION_CAP) __builtin_trap();
      break;
    case 4:
      if (auto r = extract_binary("kelvo-linux-x64.zip", body, EXTRACTION_CAP); r && r->size() >= EXTRACTION_CAP) __builtin_trap();
      break;
    case 5:
      if (auto v = kelvo::util::parse_json(body)) {
        const std::string once = pretty_json(*v);
        auto again = kelvo::util::parse_json(once);
        if (!again || pretty_json(*again) != once) __builtin_trap();
      }
      break;
  }
  return 0;
}
