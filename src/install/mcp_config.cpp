/*
 * Adds or removes a "kelvo" server entry in MCP client settings files. configure_mcp_clients walks
 * the targets under HOME. For each one, configure_target reads the file through links with a size
 * cap, and refuses on bad UTF-8, bad JSON, or a top level or mcpServers that is not an object.
 * Otherwise it sets mcpServers.kelvo and writes the pretty-printed result atomically, with mode
 * 0600 for a new file. remove_kelvo_entry does the reverse without messages, leaving any
 * unreadable or unexpected file as it is. Output is key-sorted with two-space indentation, so the
 * same document always gives the same bytes.
 */
#include "install/mcp_config.h"

#include <sys/stat.h>

#include <map>

#include "install/atomic_write.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::install {

namespace {

// These files often hold other servers' tokens: a new one is the user's alone.
constexpr mode_t MCP_NEW_FILE_MODE = 0600;
// The temporary file sits beside the target as "<path>.kelvo-tmp", so the rename stays within one
// directory.
constexpr std::string_view MCP_TEMP_SUFFIX = ".kelvo-tmp";
// A client file larger than this is not a settings file: refused, never read whole.
constexpr std::size_t MCP_FILE_MAX_BYTES = 4 * 1024 * 1024;

void indent(std::string& out, int depth) {
  out.push_back('\n');
  // Each level adds two spaces; depth 2 starts the line with four spaces.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_pretty(std::string& out, const util::JsonValue& v, int depth) {
  using Kind = util::JsonValue::Kind;
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.int_value); break;
    case Kind::Uint: out += std::to_string(v.uint_value); break;
    case Kind::Float: out += v.text; break;  // the number exactly as the user wrote it
    case Kind::String: util::json_append_string(out, v.text); break;
    case Kind::Array: {
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        indent(out, depth + 1);
        // Each element goes on its own line one level deeper, and the closing bracket returns to
        // the parent's depth.
        write_pretty(out, v.items[i], depth + 1);
      }
      indent(out, depth);
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      // std::string orders by unsigned bytes; a later duplicate replaces an earlier one.
      std::map<std::string, const util::JsonValue*> sorted;
      // Writing back therefore reorders the user's keys; for example, "Zed" comes before "args"
      // because uppercase bytes sort first.
      for (const auto& [k, m] : v.members) sorted[k] = &m;
      if (sorted.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, depth + 1);
        util::json_append_string(out, k);
        out += ": ";
        write_pretty(out, *m, depth + 1);
      }
      indent(out, depth);
      out.push_back('}');
      break;
    }
  }
}

util::JsonValue text_value(std::string text) {
  util::JsonValue v;
  v.kind = util::JsonValue::Kind::String;
  v.text = std::move(text);
  return v;
}

// {"args":["mcp","--accept-terms"],"command":"kelvo"}: the bare name, found through
// the client's search path.
util::JsonValue kelvo_entry() {
  util::JsonValue args;
  args.kind = util::JsonValue::Kind::Array;
  args.items.push_back(text_value("mcp"));
  args.items.push_back(text_value("--accept-terms"));
  util::JsonValue entry;
  entry.kind = util::JsonValue::Kind::Object;
  entry.members.emplace_back("args", std::move(args));
  entry.members.emplace_back("command", text_value("kelvo"));
  return entry;
}

// Replaces every member named `key` by one holding `value`.
void set_member(util::JsonValue& object, const std::string& key, util::JsonValue value) {
  // Removing every copy before appending leaves exactly one member with that key, at the end,
  // which find_member then returns.
  std::erase_if(object.members, [&](const auto& m) { return m.first == key; });
  object.members.emplace_back(key, std::move(value));
}

// The member that counts when a key repeats: the last one.
util::JsonValue* find_member(util::JsonValue& object, const std::string& key) {
  util::JsonValue* found = nullptr;
  for (auto& [k, v] : object.members)
    if (k == key) found = &v;
  return found;
}

std::string join_home(const std::string& home, std::string_view rel) {
  // With an empty HOME, the relative path is used as it is, against the working directory.
  return home.empty() ? std::string(rel) : home + "/" + std::string(rel);
}

// One target; true when it was written.
bool configure_target(const McpTarget& target, const Console& console) {
  util::JsonValue doc;
  doc.kind = util::JsonValue::Kind::Object;
  bool missing = false;
  // The file a link names is read and then written through the link, so the link stays.
  auto text = util::read_regular_file_through_links(target.path, MCP_FILE_MAX_BYTES, &missing);
  // A read that fails with missing set means the file does not exist: doc stays an empty object
  // and the file is created.
  if (!text && !missing) {
    console.error("Refusing to modify " + target.path + ": " + text.error() + ".\n");
    return false;
  }
  if (text) {
    if (!util::is_valid_utf8(*text)) {
      console.error("Failed to read " + target.path + ": stream did not contain valid UTF-8\n");
      return false;
    }
    auto parsed = util::parse_json(*text);
    if (!parsed) {
      // The reader's description names the line and column (and quotes no control byte).
      console.error("Refusing to modify " + target.path + ": existing file is not valid JSON (" +
                    util::lossy_utf8(parsed.error()) +
                    "). Fix or remove the file and re-run `kelvo service install`, or add the kelvo server manually.\n");
      return false;
    }
    if (parsed->kind != util::JsonValue::Kind::Object) {
      console.error("Refusing to modify " + target.path + ": top-level JSON value is not an object.\n");
      return false;
    }
    // Other top-level members and other servers are kept; only mcpServers.kelvo changes.
    doc = std::move(*parsed);
  }
  util::JsonValue* servers = find_member(doc, "mcpServers");
  if (!servers) {
    util::JsonValue empty;
    empty.kind = util::JsonValue::Kind::Object;
    set_member(doc, "mcpServers", std::move(empty));
    // Looked up again because set_member moved the new object into doc.members.
    servers = find_member(doc, "mcpServers");
  } else if (servers->kind != util::JsonValue::Kind::Object) {
    console.error("Refusing to modify " + target.path + ": the `mcpServers` entry is not an object.\n");
    return false;
  }
  // An existing kelvo entry of any shape is replaced whole by the standard one.
  set_member(*servers, "kelvo", kelvo_entry());
  const std::string out = pretty_json(doc);

  // A failure here shows in the write that follows.
  (void)util::make_dirs(util::parent_dir(target.path), 0777);
  // Parent directories were just created with 0777 under the umask, so a first write to
  // ~/.cursor/mcp.json can succeed. A Write failure names the temporary file; a Replace failure
  // names the target.
  if (auto w = write_replacing(target.path, out, MCP_NEW_FILE_MODE, MCP_TEMP_SUFFIX); !w) {
    if (w.error().step == WriteFailure::Step::Write)
      console.error("Failed to write " + w.error().path + ": " + w.error().description + "\n");
    else
      console.error("Failed to replace " + w.error().path + ": " + w.error().description + "\n");
    return false;
  }
  console.print("Auto-configured MCP server in " + target.path + " (" + target.label + ")\n");
  return true;
}

std::string labels(const std::vector<std::string>& names) {
  std::string out;
  // Two names join as "A and B", and three as "A and B and C".
  for (const auto& n : names) out += (out.empty() ? "" : " and ") + n;
  return out;
}

}  // namespace

std::vector<McpTarget> mcp_targets() {
  const auto home = util::env_utf8("HOME");
  // Without HOME there are no targets, so configure_mcp_clients prints nothing and returns empty
  // lists.
  if (!home) return {};
  return {
      {join_home(*home, ".config/Claude/claude_desktop_config.json"), "Claude Desktop (Linux)"},
      {join_home(*home, ".cursor/mcp.json"), "Cursor (User)"},
  };
}

std::string mcp_temp_path(const std::string& path) { return path + std::string(MCP_TEMP_SUFFIX); }

std::string pretty_json(const util::JsonValue& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

McpRemoval remove_kelvo_entry(const std::string& path) {
  auto text = util::read_regular_file_through_links(path, MCP_FILE_MAX_BYTES);
  // Unlike configuring, a missing, oversized or unreadable file gives only Untouched, with no
  // message.
  if (!text || !util::is_valid_utf8(*text)) return McpRemoval::Untouched;
  auto doc = util::parse_json(*text);
  if (!doc || doc->kind != util::JsonValue::Kind::Object) return McpRemoval::Untouched;
  util::JsonValue* servers = find_member(*doc, "mcpServers");
  if (!servers || servers->kind != util::JsonValue::Kind::Object || !find_member(*servers, "kelvo"))
    return McpRemoval::Untouched;
  // Every kelvo member goes, duplicates included; other servers stay, and so does an mcpServers
  // object left empty.
  std::erase_if(servers->members, [](const auto& m) { return m.first == "kelvo"; });
  if (!write_replacing(path, pretty_json(*doc), MCP_NEW_FILE_MODE, MCP_TEMP_SUFFIX)) return McpRemoval::WriteFailed;
  return McpRemoval::Removed;
}

McpConfigured configure_mcp_clients(const Console& console) {
  McpConfigured result;
  for (const auto& target : mcp_targets())
    (configure_target(target, console) ? result.written : result.refused).push_back(target.label);
  // If every target was written, the success line is printed. If some were written and some
  // refused, a partial notice is printed. If none were written, nothing is added to the per-file
  // errors.
  if (!result.written.empty() && result.refused.empty())
    console.print("MCP server auto-configuration active: Cursor and Claude can query Kelvo.\n");
  else if (!result.written.empty())
    console.print("MCP server configured only for " + labels(result.written) + "; not for " + labels(result.refused) +
                  " (see above).\n");
  return result;
}

}  // namespace kelvo::install
