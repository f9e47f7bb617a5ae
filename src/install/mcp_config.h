#pragma once
// Registers the `kelvo mcp --accept-terms` server in the user's AI clients (Claude
// Desktop and Cursor): one entry under `mcpServers`, everything else kept, each file
// replaced through a temporary copy; a file it cannot understand is refused, not
// overwritten.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/console.h"
#include "util/json.h"
#include "util/result.h"

namespace kelvo::install {

struct McpTarget {
  std::string path;
  std::string label;
};

// The two client files under HOME, in order; none when HOME is unset or not UTF-8.
std::vector<McpTarget> mcp_targets();

// "<file>.kelvo-tmp": the temporary copy beside a target.
std::string mcp_temp_path(const std::string& path);

// The document pretty-printed with two blanks per level, keys of every object in
// ascending byte order (of duplicate keys the last one counts), no final line feed.
std::string pretty_json(const util::JsonValue& value);

// Writes both targets; each outcome is reported by its own messages. Never fails.
struct McpConfigured {
  std::vector<std::string> written, refused;  // the targets' labels
};
McpConfigured configure_mcp_clients(const Console& console = {});

// Takes the `kelvo` entry out of one client file through the same atomic writer. A file
// that cannot be read or parsed, or holds no such entry, is left alone.
enum class McpRemoval { Untouched, Removed, WriteFailed };
McpRemoval remove_kelvo_entry(const std::string& path);

}  // namespace kelvo::install
