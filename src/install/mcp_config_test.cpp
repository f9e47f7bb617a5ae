/*
 * Exercises configure_mcp_clients and remove_kelvo_entry against a temporary HOME. Each test
 * plants or leaves out client files, runs the configurator with a captured console, then compares
 * the exact stdout, stderr, file text and file mode. The fixture's claude() and cursor() paths are
 * the two targets in the order mcp_targets reports them, so the expected stdout joins their
 * written() lines in that order before a closing line. The cases cover a fresh install, merging
 * with key sorting, refused contents, failed writes, stale temporary files, non-regular files,
 * links and an unset HOME.
 */
#include "install/mcp_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "install/test_support.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using testing::file_mode;
using testing::read_text_file;
using testing::write_text_file;

// The exact text expected when a target held nothing else. Keys are sorted, so `args` comes before
// `command`, and there is no final line feed.
const char* const KELVO_ONLY =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"kelvo\": {\n"
    "      \"args\": [\n"
    "        \"mcp\",\n"
    "        \"--accept-terms\"\n"
    "      ],\n"
    "      \"command\": \"kelvo\"\n"
    "    }\n"
    "  }\n"
    "}";

class McpConfigTest : public testing::TempHomeTest {
 protected:
  // Built from home() on each call, so it follows the HOME the fixture set. It must match the path
  // mcp_targets derives, or the configurator writes somewhere else.
  std::string claude() const { return home() + "/.config/Claude/claude_desktop_config.json"; }
  std::string cursor() const { return home() + "/.cursor/mcp.json"; }
  // A fresh HOME has no client folders, so parent directories are created before the text is
  // written.
  void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_text_file(path, text);
  }
  // The success line printed for one target. The expected stdout concatenates these in target
  // order.
  std::string written(const std::string& path, const std::string& label) const {
    return "Auto-configured MCP server in " + path + " (" + label + ")\n";
  }
  // Printed only when both targets were written. A partial run prints a "configured only for" line
  // instead, as the refusal tests show.
  const std::string closing = "MCP server auto-configuration active: Cursor and Claude can query Kelvo.\n";
};

TEST_F(McpConfigTest, CreatesBothFilesWithOnlyTheEntryAndIsStableOnASecondRun) {
  // The second run finds the file the first one wrote and must produce the same bytes and the same
  // messages, so rewriting is stable.
  for (int run = 0; run < 2; ++run) {
    test::CapturedConsole c;
    configure_mcp_clients(c.console());
    EXPECT_EQ(c.out(), written(claude(), "Claude Desktop (Linux)") + written(cursor(), "Cursor (User)") + closing);
    EXPECT_EQ(c.err(), "");
    EXPECT_EQ(read_text_file(claude()), KELVO_ONLY);
    EXPECT_EQ(read_text_file(cursor()), KELVO_ONLY);
    // Other servers' tokens often live here: a new file is the user's alone.
    EXPECT_EQ(file_mode(claude()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(mcp_temp_path(cursor())));
  }
}

TEST_F(McpConfigTest, KeepsOtherEntriesSortsKeysAndReplacesAnOldKelvoEntry) {
  put(cursor(),
      "{\"zeta\": [1, 2.50, {}, []], \"mcpServers\": {\"other\": {\"command\": \"x\", \"env\": {\"TOKEN\": \"s\\u00e9\"}},"
      " \"kelvo\": {\"command\": \"/old/kelvo\"}, \"Alpha\": null}, \"a\": 1, \"a\": 2, \"\xc3\xa9\": true}\n");
  ::chmod(cursor().c_str(), 0640);
  test::CapturedConsole c;
  configure_mcp_clients(c.console());
  EXPECT_EQ(c.err(), "");
  EXPECT_EQ(read_text_file(cursor()),
            "{\n"
            "  \"a\": 2,\n"
            "  \"mcpServers\": {\n"
            "    \"Alpha\": null,\n"
            "    \"kelvo\": {\n"
            "      \"args\": [\n"
            "        \"mcp\",\n"
            "        \"--accept-terms\"\n"
            "      ],\n"
            "      \"command\": \"kelvo\"\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"command\": \"x\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"s\xc3\xa9\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    2.50,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"\xc3\xa9\": true\n"
            "}");
  // The mode was set to 0640 before the run. Replacing the file through the temporary copy must
  // carry that mode over rather than use the 0600 a new file gets.
  EXPECT_EQ(file_mode(cursor()), 0640u) << "the replaced file's mode is kept";
}

TEST_F(McpConfigTest, RefusesWhatItCannotUnderstandAndLeavesItUnchanged) {
  // Only the start of each message is compared, because the parser's own description of a JSON
  // error continues after it.
  struct Case {
    std::string text;
    std::string message_start;  // after "Refusing to modify <file>: " or "Failed to read <file>: "
  } cases[] = {
      {"[]", "top-level JSON value is not an object.\n"},
      {"42", "top-level JSON value is not an object.\n"},
      {"{\"mcpServers\": \"kelvo\"}", "the `mcpServers` entry is not an object.\n"},
      // The reader's description says where.
      {"{\"mcpServers\": {\"a\": 1,}}", "existing file is not valid JSON (parse error at line 1, column 24: "},
      {"", "existing file is not valid JSON (parse error at line 1, column 1: "},
      {"{\"a\": \"\xff\"}", "stream did not contain valid UTF-8\n"},
  };
  for (const auto& k : cases) {
    put(claude(), k.text);
    test::CapturedConsole c;
    configure_mcp_clients(c.console());
    // Invalid UTF-8 is reported as a read failure rather than a refusal. The case starting with
    // "stream" is the only one of that kind.
    const std::string verb = k.message_start.starts_with("stream") ? "Failed to read " : "Refusing to modify ";
    const std::string err = c.err();
    // The compared prefix is the verb, the path, the two characters ": ", then the expected start.
    // For "[]" that is the whole message, line feed included.
    EXPECT_EQ(err.substr(0, verb.size() + claude().size() + 2 + k.message_start.size()),
              verb + claude() + ": " + k.message_start)
        << k.text;
    // Only JSON parse errors carry the advice suffix.
    if (k.message_start.starts_with("existing")) {
      EXPECT_TRUE(err.ends_with(
          ". Fix or remove the file and re-run `kelvo service install`, or add the kelvo server manually.\n"))
          << err;
    }
    // The refused file stays byte for byte as it was, including the empty one.
    EXPECT_EQ(read_text_file(claude()), k.text);
    // The other target still goes ahead, and the closing line says only what happened.
    EXPECT_EQ(c.out(), written(cursor(), "Cursor (User)") +
                           "MCP server configured only for Cursor (User); not for Claude Desktop (Linux) (see above).\n")
        << k.text;
  }
}

// with_read_only_dir makes .cursor unwritable for the call and returns the captured stderr. The
// temporary copy cannot be created, so the error names the temporary path and the original stays
// as it was.
TEST_F(McpConfigTest, AWriteThatFailsNamesTheTemporaryFileAndKeepsTheOldOne) {
  put(cursor(), "{\"mcpServers\": {}}");
  const std::string err = test::with_read_only_dir(home() + "/.cursor", [](const Console& c) { configure_mcp_clients(c); });
  const std::string prefix = "Failed to write " + mcp_temp_path(cursor()) + ": ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_EQ(read_text_file(cursor()), "{\"mcpServers\": {}}");
  EXPECT_EQ(read_text_file(claude()), KELVO_ONLY) << "the other target is still written";
}

// The Claude temporary file is a plain regular file left behind, so it is removed and the write
// goes ahead. The Cursor temporary path is a symlink, so creating the copy fails with the system's
// "File exists" text, and the file the link points at stays untouched.
TEST_F(McpConfigTest, AStaleTemporaryFileIsRemovedOnlyWhenItIsThisUsersRegularFile) {
  put(claude(), "{}");
  write_text_file(mcp_temp_path(claude()), "half a file from a crash");
  put(cursor(), "{}");
  const std::string elsewhere = home() + "/elsewhere";
  write_text_file(elsewhere, "keep");
  ASSERT_EQ(::symlink(elsewhere.c_str(), mcp_temp_path(cursor()).c_str()), 0);

  test::CapturedConsole c;
  configure_mcp_clients(c.console());
  EXPECT_EQ(read_text_file(claude()), KELVO_ONLY);
  EXPECT_FALSE(std::filesystem::exists(mcp_temp_path(claude())));
  EXPECT_EQ(c.err(), "Failed to write " + mcp_temp_path(cursor()) + ": File exists\n");
  EXPECT_EQ(read_text_file(cursor()), "{}");
  EXPECT_EQ(read_text_file(elsewhere), "keep") << "the link is never followed";
}

// Each case puts a non-regular path at the Cursor target. The configurator must refuse it before
// reading anything, and the Claude target must still be written.
TEST_F(McpConfigTest, WhatIsNoRegularFileIsRefusedAtOnceAndALinkIsWrittenThrough) {
  // A FIFO would block the read for good, /dev/zero would fill the memory.
  std::filesystem::create_directories(home() + "/.cursor");
  std::filesystem::create_directories(home() + "/.config/Claude");
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cursor().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", cursor().c_str()), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(cursor()); }},
  };
  for (const auto& c : cases) {
    // Both targets are cleared so each case starts clean and the Claude success line is expected
    // again.
    std::filesystem::remove_all(cursor());
    std::filesystem::remove_all(claude());
    c.make();
    test::CapturedConsole out;
    configure_mcp_clients(out.console());
    EXPECT_EQ(out.err(), "Refusing to modify " + cursor() + ": " + cursor() + " is not a regular file.\n") << c.name;
    EXPECT_EQ(out.out(), written(claude(), "Claude Desktop (Linux)") +
                             "MCP server configured only for Claude Desktop (Linux); not for Cursor (User) (see above).\n")
        << c.name;
  }
  std::filesystem::remove_all(cursor());

  // A dotfile manager's link stays a link; the file it names is written, keeping its mode.
  const std::string dotfiles = home() + "/dotfiles/claude.json";
  put(dotfiles, "{\"theme\": \"dark\"}");
  ::chmod(dotfiles.c_str(), 0640);
  std::filesystem::remove(claude());
  // The relative link resolves against the link's own folder: .config/Claude/../../dotfiles gives
  // HOME/dotfiles.
  ASSERT_EQ(::symlink("../../dotfiles/claude.json", claude().c_str()), 0);
  test::CapturedConsole out;
  configure_mcp_clients(out.console());
  EXPECT_EQ(out.err(), "");
  EXPECT_TRUE(std::filesystem::is_symlink(claude()));
  EXPECT_NE(read_text_file(dotfiles).find("\"kelvo\""), std::string::npos);
  EXPECT_EQ(file_mode(dotfiles), 0640u);
  // The temporary copy was placed beside the file the link names, not beside the link itself.
  EXPECT_FALSE(std::filesystem::exists(dotfiles + ".kelvo-tmp"));
  // Removal goes through the same link. Afterwards `mcpServers` stays as an empty object and the
  // other key is kept.
  EXPECT_EQ(remove_kelvo_entry(claude()), McpRemoval::Removed);
  EXPECT_TRUE(std::filesystem::is_symlink(claude()));
  EXPECT_EQ(read_text_file(dotfiles), "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}");
}

// With no HOME there are no targets, so nothing is printed at all, not even a closing line.
TEST_F(McpConfigTest, WithoutHomeNothingHappens) {
  env_.unset("HOME");
  test::CapturedConsole c;
  configure_mcp_clients(c.console());
  EXPECT_EQ(c.out(), "");
  EXPECT_EQ(c.err(), "");
}

}  // namespace
}  // namespace kelvo::install
