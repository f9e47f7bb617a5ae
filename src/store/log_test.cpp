/*
 * Tests the logger: which file it picks from the environment, the two line formats, file and
 * directory modes, refusing paths that are not regular files, emptying an oversized file, escaping
 * control characters, and copying lines to standard error. Each test changes variables through the
 * fixture's env_, then calls log_line or bootstrap_log_line and checks the file or the captured
 * stream.
 */
#include "store/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "test_env.h"

namespace kelvo::store {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

class LogTest : public kelvo::testing::TempHomeTest {
 protected:
  // Every test starts with the log path inside a logs directory that does not exist yet, so the
  // first write has to create it.
  LogTest() { env_.set("KELVO_LOG_FILE", log_path()); }
  std::string log_path() const { return home() + "/logs/kelvo.log"; }
};

// The order checked: a set KELVO_LOG_FILE wins; set but empty means no file; unset falls back to
// HOME; an empty HOME gives a relative path; with HOME unset USERPROFILE is used; with neither
// there is no path at all.
TEST_F(LogTest, PathChoice) {
  EXPECT_EQ(log_file_path(), log_path());
  env_.set("KELVO_LOG_FILE", "");
  EXPECT_EQ(log_file_path(), "");
  env_.unset("KELVO_LOG_FILE");
  EXPECT_EQ(log_file_path(), home() + "/.kelvo/kelvo.log");
  env_.set("HOME", "");
  EXPECT_EQ(log_file_path(), ".kelvo/kelvo.log");
  env_.unset("HOME");
  env_.set("USERPROFILE", home() + "/p");
  EXPECT_EQ(log_file_path(), home() + "/p/.kelvo/kelvo.log");
  env_.unset("USERPROFILE");
  EXPECT_EQ(log_file_path(), std::nullopt);
}

TEST_F(LogTest, LineFormatsInAMissingDirectory) {
  ::umask(0);
  log_line("[Kelvo P2P] started");
  bootstrap_log_line("listening");
  ::umask(022);
  const std::string text = read_text_file(log_path());
  // log_line puts a bracketed timestamp first, while bootstrap_log_line puts its tag first and an
  // unbracketed timestamp after it.
  static const std::regex want(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Kelvo P2P\] started\n)"
      R"(\[Kelvo Bootstrap\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d listening\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  EXPECT_EQ(file_mode(log_path()), 0600u);  // private even under a permissive umask
  EXPECT_EQ(file_mode(home() + "/logs"), 0700u);
}

TEST_F(LogTest, OnlyARegularFileIsWritten) {
  const std::string fifo = home() + "/log.fifo", target = home() + "/target.txt", link = home() + "/link.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text_file(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Two missing levels, both of which must be created with mode 0700.
  env_.set("KELVO_LOG_FILE", home() + "/deep/er/kelvo.log");
  log_line("made");
  EXPECT_EQ(file_mode(home() + "/deep"), 0700u);
  EXPECT_EQ(file_mode(home() + "/deep/er"), 0700u);
  // A FIFO with no reader would block a plain open; a link could point anywhere.
  for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
    env_.set("KELVO_LOG_FILE", path);
    log_line("never written");
  }
  // The link's target is unchanged, so the write did not follow the link.
  EXPECT_EQ(read_text_file(target), "kept\n");
}

TEST_F(LogTest, FileIsEmptiedOnlyWhenPastTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool emptied;
  } cases[] = {{LOG_FILE_MAX_BYTES - 1, false}, {LOG_FILE_MAX_BYTES, false}, {LOG_FILE_MAX_BYTES + 1, true}};
  ::mkdir((home() + "/logs").c_str(), 0700);
  for (const auto& c : cases) {
    write_text_file(log_path(), std::string(c.size, 'x'));
    log_line("new line");
    const std::string text = read_text_file(log_path());
    static const std::regex one_line(R"(\[[-0-9: ]{19}\] new line\n)");
    // For size LOG_FILE_MAX_BYTES - 1, the text must be that many 'x' bytes followed by exactly
    // one timestamped line; when emptied, only that line.
    const std::size_t kept = c.emptied ? 0 : c.size;
    EXPECT_EQ(text.substr(0, kept), std::string(c.size, 'x').substr(0, kept)) << c.size;
    EXPECT_TRUE(std::regex_match(text.substr(kept), one_line)) << c.size;
  }
}

TEST_F(LogTest, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain text unchanged", "peer 12D3Koo joined, 3 peers", "peer 12D3Koo joined, 3 peers"},
      {"forged line break", "ok\n[2020-01-01 00:00:00] fake", "ok\\n[2020-01-01 00:00:00] fake"},
      {"CR, tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"NUL, BEL and DEL", std::string("a\0b\x07\x7f", 5), "a\\x00b\\x07\\x7f"},
      {"C1 CSI", "x\xc2\x9b" "31m", "x\\u{9b}31m"},
      {"backslash doubled so escapes stay unambiguous", "a\\nb", "a\\\\nb"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"non-ASCII letters and U+FFFD kept", "\xc3\xa9\xef\xbf\xbd", "\xc3\xa9\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_message(c.in), c.out) << c.name;

  // The file gets the escaped form, so one message cannot split into two log records.
  log_line("one\ntwo");
  EXPECT_TRUE(read_text_file(log_path()).ends_with("] one\\ntwo\n"));
}

TEST_F(LogTest, StandardErrorCopyOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool copied;
  } cases[] = {{"1", true}, {{}, false}, {"0", false}, {"11", false}, {" 1", false}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value) env_.set("KELVO_LOG_STDERR", *c.value);
    else env_.unset("KELVO_LOG_STDERR");
    ::testing::internal::CaptureStderr();
    log_line("hello\x1b");
    bootstrap_log_line("boot");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The copy has no timestamp; the message keeps its escapes, and the bootstrap line keeps its
    // tag.
    EXPECT_EQ(err, c.copied ? "hello\\x1b\n[Kelvo Bootstrap] boot\n" : "") << c.value.value_or("(unset)");
  }
}

TEST_F(LogTest, NoFileStillCopiesToStandardError) {
  // An empty path turns off the file but not the standard-error copy.
  env_.set("KELVO_LOG_FILE", "");
  env_.set("KELVO_LOG_STDERR", "1");
  ::testing::internal::CaptureStderr();
  log_line("only here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "only here\n");
  EXPECT_EQ(file_mode(data_dir()), 0u);  // HOME was not consulted

  env_.unset("KELVO_LOG_FILE");
  // With no path from either variable, the bootstrap line still reaches standard error.
  env_.unset("HOME");
  ::testing::internal::CaptureStderr();
  bootstrap_log_line("nowhere else");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Kelvo Bootstrap] nowhere else\n");
}

}  // namespace
}  // namespace kelvo::store
