/*
 * Tests for the env file: how its text is parsed, which path is chosen, when and how it is loaded,
 * and how it is rewritten. Each TEST_F runs under TempHomeTest, which supplies home(), data_dir()
 * and env_ for environment changes made only for that test. write_env puts text at the
 * data-directory .env. listing reveals temporaries left beside the target after a write. ScopedCwd
 * moves the working directory for the cases that rely on the ".env" fallback or on relative paths.
 */
#include "store/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_env.h"

namespace kelvo::store {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::TempDir;
using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

// Runs the scope inside another working directory.
class ScopedCwd {
 public:
  // The old directory is saved before the change, so the destructor can restore it even when an
  // ASSERT leaves the test early.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class EnvFileTest : public kelvo::testing::TempHomeTest {
 protected:
  std::string env_path() const { return data_dir() + "/.env"; }
  // mkdir fails harmlessly when the directory already exists, so write_env can be called
  // repeatedly in one test.
  void write_env(const std::string& text) {
    ::mkdir(data_dir().c_str(), 0700);
    write_text_file(env_path(), text);
  }
  // Names of the files in a directory, to find leftover temporaries.
  static std::vector<std::string> listing(const std::string& dir) {
    // Sorted so the result can be compared to an expected vector whatever order the directory
    // yields.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(EnvParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    EnvMap want;
  } cases[] = {
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"blanks around name and value dropped", "  A  =  x y  \n", {{"A", "x y"}}},
      {"double quotes dropped, inner blanks kept", "A=\"  x  \"", {{"A", "  x  "}}},
      {"single quotes dropped", "A=' x'", {{"A", " x"}}},
      {"mixed quotes kept", "A=\"x'", {{"A", "\"x'"}}},
      {"one quote alone stays", "A=\"", {{"A", "\""}}},
      {"two quotes give empty", "A=\"\"", {{"A", ""}}},
      {"quotes only strip one pair", "A=\"\"x\"\"", {{"A", "\"x\""}}},
      {"second = belongs to the value", "A=b=c", {{"A", "b=c"}}},
      {"hash after = belongs to the value", "A=x # not a comment", {{"A", "x # not a comment"}}},
      {"comment lines, with or without blank", "#A=1\n  # B=2\n", {}},
      {"line without = ignored", "just words\nA=1", {{"A", "1"}}},
      {"empty name is an entry", "=v", {{"", "v"}}},
      {"export is part of the name", "export A=1", {{"export A", "1"}}},
      {"names are case-sensitive", "a=1\nA=2", {{"a", "1"}, {"A", "2"}}},
      {"CRLF reads like LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"Unicode white space trimmed", "\xc2\xa0" "A\xe3\x80\x80=\xc2\xa0" "v", {{"A", "v"}}},
      {"empty value", "A=", {{"A", ""}}},
      {"an invalid UTF-8 line is skipped alone", "A=1\nB=\xff\nC=3", {{"A", "1"}, {"C", "3"}}},
  };
  // Each case parses with no skipped-line output; the call below checks line numbering on its own.
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.want) << c.name;
  std::vector<std::size_t> skipped;
  parse_env_text("A=1\nB=\xff\nC=3\n\xc3\n", &skipped);
  EXPECT_EQ(skipped, (std::vector<std::size_t>{2, 4}));
}

TEST_F(EnvFileTest, OnlyABoundedRegularFileIsReadAndItsModeIsOnlyEverTightened) {
  // Captures standard error around one load, so each case can check both the entries and the
  // single warning line.
  const auto load_with_warning = [](std::string* warning) {
    ::testing::internal::CaptureStderr();
    EnvMap m = load_env_file();
    *warning = ::testing::internal::GetCapturedStderr();
    return m;
  };
  std::string warning;
  // A FIFO would block a plain read forever, a device would never end.
  const std::string fifo = home() + "/fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string warning_part;
  } refused[] = {
      {"FIFO", fifo, "is not a regular file"},
      {"character device", "/dev/zero", "is not a regular file"},
  };
  for (const auto& c : refused) {
    env_.set("KELVO_ENV_FILE", c.path);
    EXPECT_TRUE(load_with_warning(&warning).empty()) << c.name;
    EXPECT_NE(warning.find(c.warning_part), std::string::npos) << c.name << ": " << warning;
    // Writing also fails here, because the path exists but is not a regular file it can read.
    EXPECT_FALSE(env_file_set("A", "1")) << c.name;
  }
  // The refused FIFO is never hardened; its mode stays as created.
  EXPECT_EQ(file_mode(fifo), 0644u);
  env_.unset("KELVO_ENV_FILE");

  // The file is ENV_FILE_MAX_BYTES bytes of '#' plus a key line, which puts it past the bound. The
  // whole file is refused, so the valid key is not read either.
  write_env(std::string(ENV_FILE_MAX_BYTES, '#') + "\nOPENAI_API_KEY=sk-x\n");
  EXPECT_TRUE(load_with_warning(&warning).empty());
  EXPECT_NE(warning.find("is larger than 1048576 bytes"), std::string::npos) << warning;

  write_env("A=1\nB=\xff\nC=3\n");
  EXPECT_EQ(load_with_warning(&warning), (EnvMap{{"A", "1"}, {"C", "3"}}));
  EXPECT_EQ(warning, "Warning: line 2 of the env file is not valid UTF-8 text and was skipped\n");

  // Group and other bits are cleared; bits the user took away are never given back.
  const struct {
    unsigned before, after;
  } modes[] = {{0644, 0600}, {0400, 0400}, {0640, 0600}, {0600, 0600}};
  for (const auto& m : modes) {
    write_env("A=1\n");
    ::chmod(env_path().c_str(), m.before);
    EXPECT_EQ(load_env_file(), (EnvMap{{"A", "1"}})) << std::oct << m.before;
    EXPECT_EQ(file_mode(env_path()), m.after) << std::oct << m.before;
  }
}

TEST_F(EnvFileTest, PathChoice) {
  ::umask(022);
  // Under umask 022 the data directory would be 0755, so the 0700 result shows the mode is set
  // explicitly.
  EXPECT_EQ(env_file_path(), env_path());
  EXPECT_EQ(file_mode(data_dir()), 0700u);
  ::chmod(data_dir().c_str(), 0755);
  env_file_path();
  EXPECT_EQ(file_mode(data_dir()), 0700u);  // an existing data directory is forced back

  env_.set("KELVO_ENV_FILE", "rel/path.env");
  EXPECT_EQ(env_file_path(), "rel/path.env");
  // An empty variable is still taken as the path, not as unset.
  env_.set("KELVO_ENV_FILE", "");
  EXPECT_EQ(env_file_path(), "");
  env_.unset("KELVO_ENV_FILE");

  ScopedCwd cwd(home());
  // An empty HOME yields the relative ".kelvo/.env". ScopedCwd keeps any directory it creates
  // inside the temporary home.
  env_.set("HOME", "");
  EXPECT_EQ(env_file_path(), ".kelvo/.env");
  env_.unset("HOME");
  env_.set("USERPROFILE", home() + "/profile");
  EXPECT_EQ(env_file_path(), home() + "/profile/.kelvo/.env");
  env_.unset("USERPROFILE");
  // With neither HOME nor USERPROFILE set, no data directory is found and the working-directory
  // name is used.
  EXPECT_EQ(env_file_path(), ".env");
}

TEST_F(EnvFileTest, ReadingForcesModeAndSurvivesBadFiles) {
  write_env("A=1\n");
  ::chmod(env_path().c_str(), 0644);
  EXPECT_EQ(load_env_file(), (EnvMap{{"A", "1"}}));
  EXPECT_EQ(file_mode(env_path()), 0600u);

  // The only line is invalid, so it is skipped and nothing remains.
  write_env("A=\xfe\n");
  EXPECT_TRUE(load_env_file().empty());
  ::unlink(env_path().c_str());
  ::mkdir(env_path().c_str(), 0700);  // a directory cannot be read as text
  EXPECT_TRUE(load_env_file().empty());
  // A directory at the path gives no entries and keeps its 0700 mode.
  EXPECT_EQ(file_mode(env_path()), 0700u);  // and is not "hardened" to 0600
}

TEST_F(EnvFileTest, WorkingDirectoryFallbackIsReadButNeverChanged) {
  TempDir project;
  write_text_file(project.file(".env"), "OPENAI_API_KEY=from-project\n");
  ::chmod(project.file(".env").c_str(), 0644);
  ScopedCwd cwd(project.path());

  EXPECT_EQ(load_env_file(), (EnvMap{{"OPENAI_API_KEY", "from-project"}}));
  // The project file is read with hardening off, so it stays at 0644.
  EXPECT_EQ(file_mode(project.file(".env")), 0644u);

  // Writing goes to the data directory; from then on the project file is not read.
  ASSERT_TRUE(env_file_set("OPENAI_MODEL", "m"));
  EXPECT_EQ(read_text_file(env_path()), "OPENAI_MODEL=m\n");
  EXPECT_EQ(read_text_file(project.file(".env")), "OPENAI_API_KEY=from-project\n");
  EXPECT_EQ(load_env_file(), (EnvMap{{"OPENAI_MODEL", "m"}}));

  // An explicit KELVO_ENV_FILE never falls back, even when it is missing.
  ::unlink(env_path().c_str());
  // The project .env is still in the working directory, yet nothing is read from it.
  env_.set("KELVO_ENV_FILE", home() + "/none.env");
  EXPECT_TRUE(load_env_file().empty());
}

TEST_F(EnvFileTest, WriterReplacesEveryMatchingLineAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"both B lines replaced, final line feed added", "A=1\n# comment\n\nB=1\n  B = 3",
       "A=1\n# comment\n\nB=2\nB=2\n"},
      {"commented-out line kept, new line appended", "# B=1\n", "# B=1\nB=2\n"},
      {"CRLF written back as LF", "A=1\r\nB=1\r\n", "A=1\nB=2\n"},
      {"other names and case kept", "b=1\nBB=1\nexport B=1\n", "b=1\nBB=1\nexport B=1\nB=2\n"},
      {"blank lines at the end stay", "A=1\n\n", "A=1\n\nB=2\n"},
      {"empty file", "", "B=2\n"},
  };
  for (const auto& c : cases) {
    write_env(c.before);
    ASSERT_TRUE(env_file_set("B", "2")) << c.name;
    EXPECT_EQ(read_text_file(env_path()), c.after) << c.name;
  }
}

TEST_F(EnvFileTest, WriterReplacesAtomicallyWithAPrivateFile) {
  ::umask(0);
  write_env("A=1\n");
  ::chmod(env_path().c_str(), 0644);
  const std::string old_link = home() + "/old-env";
  // The hard link keeps the old inode reachable, so an in-place write would show up through it.
  ASSERT_EQ(::link(env_path().c_str(), old_link.c_str()), 0);

  ASSERT_TRUE(env_file_set("A", "2"));
  // A rename puts a new file in place; the old inode keeps the old bytes untouched.
  EXPECT_EQ(read_text_file(old_link), "A=1\n");
  EXPECT_EQ(read_text_file(env_path()), "A=2\n");
  EXPECT_EQ(file_mode(env_path()), 0600u);
  // Only .env remains, so the temporary used by the atomic replace was renamed away.
  EXPECT_EQ(listing(data_dir()), std::vector<std::string>{".env"});
  ::umask(022);
}

TEST_F(EnvFileTest, WriterCreatesMissingDirectories) {
  const std::string path = home() + "/a/b/settings.env";
  env_.set("KELVO_ENV_FILE", path);
  ASSERT_TRUE(env_file_set("OPENAI_API_KEY", "k"));
  EXPECT_EQ(read_text_file(path), "OPENAI_API_KEY=k\n");
  EXPECT_EQ(file_mode(path), 0600u);
  // Both missing directories were made, and no temporary is left in the innermost one.
  EXPECT_EQ(listing(home() + "/a/b"), std::vector<std::string>{"settings.env"});
}

TEST_F(EnvFileTest, WriterRefusesWhatTheFileCannotHold) {
  write_env("A=1\n");
  struct Case {
    std::string name, value;
  } cases[] = {
      {"", "v"},
      {"A=B", "v"},
      {"A\nB", "v"},
      {"A\rB", "v"},
      {std::string("A\0B", 3), "v"},
      {" A", "v"},
      {"#A", "v"},
      {"A\xff", "v"},
      {"A", "secret\nB=injected"},
      {"A", "secret\r"},
      {"A", std::string("secret\0", 7)},
      {"A", "secret\xff"},
  };
  for (const auto& c : cases) {
    auto r = env_file_set(c.name, c.value);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.name) << " " << ::testing::PrintToString(c.value);
    EXPECT_FALSE(r.error().empty());
    // Each bad value contains "secret", so finding that word would mean the value leaked into the
    // message.
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << "the message must not echo the value: " << r.error();
  }
  EXPECT_EQ(read_text_file(env_path()), "A=1\n");
}

TEST_F(EnvFileTest, WriterNeverReplacesAFileItCannotRead) {
  // Unlike loading, which skips a bad line, writing refuses the whole file so the bad line is not
  // lost.
  write_env("KEEP=me\nB=\xff\n");
  EXPECT_FALSE(env_file_set("B", "2").has_value());
  EXPECT_EQ(read_text_file(env_path()), "KEEP=me\nB=\xff\n");

  ::unlink(env_path().c_str());
  ::mkdir(env_path().c_str(), 0700);
  EXPECT_FALSE(env_file_set("B", "2").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(env_path()));
  EXPECT_EQ(listing(data_dir()), std::vector<std::string>{".env"});

  // A link that cannot be followed exists all the same: it is not a missing file.
  std::filesystem::remove(env_path());
  // The link points to its own name, a loop that lstat still sees.
  ASSERT_EQ(::symlink(".env", env_path().c_str()), 0);
  EXPECT_FALSE(env_file_set("B", "2").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(env_path()));
  EXPECT_EQ(listing(data_dir()), std::vector<std::string>{".env"});
}

TEST_F(EnvFileTest, EmptyExplicitPathLeavesNothingBehind) {
  // The working directory is the temporary home, so the empty listing shows that neither call
  // created a file there.
  ScopedCwd cwd(home());
  env_.set("KELVO_ENV_FILE", "");
  EXPECT_TRUE(load_env_file().empty());
  EXPECT_FALSE(env_file_set("A", "1").has_value());
  EXPECT_TRUE(listing(home()).empty());
}

}  // namespace
}  // namespace kelvo::store
