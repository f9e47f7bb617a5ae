// The one atomic writer through its file-system seam, and the bounded reader of the
// user's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_env.h"
#include "util/failing_file_system.h"
#include "util/fs.h"

namespace kelvo::util {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, EachFailingStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    WriteStep step;
    const char* name;
    const char* target_after;  // the rename is the point of no return
  } cases[] = {
      {WriteStep::Open, "open", "old"},
      {WriteStep::Write, "write", "old"},
      {WriteStep::Fsync, "fsync", "old"},
      {WriteStep::Rename, "rename", "old"},
      {WriteStep::DirFsync, "dir fsync", "new"},
  };
  for (const auto& c : cases) {
    kelvo::testing::TempDir dir;
    const std::string target = dir.file("settings");
    write_text_file(target, "old");
    FailingFileSystem fs;
    fs.fail_at = c.step;
    auto w = write_atomically(target, "new", {.mode = 0600, .fs = &fs});
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().step, c.step) << c.name;
    EXPECT_EQ(w.error().err, EIO) << c.name;
    EXPECT_NE(w.error().message.find("Input/output error"), std::string::npos) << w.error().message;
    EXPECT_EQ(read_text_file(target), c.target_after) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"}) << c.name << ": no temporary file remains";
  }
}

TEST(AtomicWrite, TheDataIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  // A writer that dropped its fsync or its rename, or moved them, fails here.
  kelvo::testing::TempDir dir;
  FailingFileSystem fs;
  ASSERT_TRUE(write_atomically(dir.file("identity"), "key", {.mode = 0600, .fs = &fs}));
  EXPECT_EQ(fs.steps, (std::vector<std::string>{"open", "write", "fsync", "rename", "dir open", "dir fsync"}));
  EXPECT_EQ(read_text_file(dir.file("identity")), "key");
}

TEST(AtomicWrite, ModesLinksAndNoReplace) {
  kelvo::testing::TempDir dir;
  ::umask(022);
  // A new file gets the given mode exactly; a kept mode is the old file's.
  ASSERT_TRUE(write_atomically(dir.file("new"), "1", {.mode = 0640}));
  EXPECT_EQ(file_mode(dir.file("new")), 0640u);
  ::chmod(dir.file("new").c_str(), 0604);
  ASSERT_TRUE(write_atomically(dir.file("new"), "2", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(file_mode(dir.file("new")), 0604u);

  // Through a chain of two links (one relative) the final file is written beside itself.
  std::filesystem::create_directories(dir.file("dotfiles"));
  write_text_file(dir.file("dotfiles/bashrc"), "old");
  ::chmod(dir.file("dotfiles/bashrc").c_str(), 0640);
  ASSERT_EQ(::symlink("dotfiles/bashrc", dir.file("middle").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("middle").c_str(), dir.file(".bashrc").c_str()), 0);
  auto w = write_atomically(dir.file(".bashrc"), "new",
                            {.mode = 0600, .keep_existing_mode = true, .through_links = true, .temp_suffix = ".tmp"});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".bashrc")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("middle")));
  EXPECT_EQ(read_text_file(dir.file("dotfiles/bashrc")), "new");
  EXPECT_EQ(file_mode(dir.file("dotfiles/bashrc")), 0640u);
  EXPECT_EQ(names_in(dir.file("dotfiles")), std::vector<std::string>{"bashrc"});

  // Without through_links a link is replaced by the file, never written through.
  ASSERT_TRUE(write_atomically(dir.file("middle"), "plain", {.mode = 0600}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("middle")));
  EXPECT_EQ(read_text_file(dir.file("dotfiles/bashrc")), "new");

  // no_replace keeps what is there and leaves nothing beside it.
  auto taken = write_atomically(dir.file("new"), "3", {.mode = 0600, .no_replace = true});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, WriteStep::Rename);
  EXPECT_EQ(taken.error().err, EEXIST);
  EXPECT_EQ(read_text_file(dir.file("new")), "2");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileAtOnce) {
  kelvo::testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("fifo").c_str(), dir.file("to-fifo").c_str()), 0);
  write_text_file(dir.file("big"), std::string(101, 'x'));
  write_text_file(dir.file("ok"), "fine\r\n");
  ASSERT_EQ(::symlink(dir.file("ok").c_str(), dir.file("to-ok").c_str()), 0);
  std::filesystem::create_directories(dir.file("folder"));
  struct Case {
    std::string name;
    bool through_links;
    std::string want;  // the text, or the start of the error
    bool ok;
  } cases[] = {
      {"fifo", false, dir.file("fifo") + " is not a regular file", false},
      {"fifo", true, dir.file("fifo") + " is not a regular file", false},
      {"to-fifo", true, dir.file("to-fifo") + " is not a regular file", false},
      {"zero", false, dir.file("zero") + " is a symbolic link, not a regular file", false},
      {"zero", true, dir.file("zero") + " is not a regular file", false},
      {"folder", true, dir.file("folder") + " is not a regular file", false},
      {"big", false, dir.file("big") + " is larger than 100 bytes", false},
      {"big", true, dir.file("big") + " is larger than 100 bytes", false},
      {"to-ok", false, dir.file("to-ok") + " is a symbolic link, not a regular file", false},
      {"to-ok", true, "fine\r\n", true},
      {"ok", false, "fine\r\n", true},
  };
  for (const auto& c : cases) {
    // A FIFO without a writer would block a plain open for good; each read runs on a
    // thread so that a hang fails the test instead of stopping it.
    Result<std::string> r = fail("not run");
    std::thread reader([&] {
      r = c.through_links ? read_regular_file_through_links(dir.file(c.name), 100)
                          : read_regular_file(dir.file(c.name), 100);
    });
    reader.join();
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.name << " through links: " << c.through_links;
  }
  bool missing = false;
  EXPECT_FALSE(read_regular_file_through_links(dir.file("absent"), 100, &missing));
  EXPECT_TRUE(missing);
}

TEST(TightenPrivateDir, TakesBitsAwayButNeverGivesOneBackOrFollowsALink) {
  kelvo::testing::TempDir dir;
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0500, 0500}, {0700, 0700}, {0311, 0300}};
  for (const auto& c : cases) {
    const std::string d = dir.file("data");
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), c.before);
    EXPECT_TRUE(tighten_private_dir(d)) << std::oct << c.before;
    EXPECT_EQ(file_mode(d), c.after) << std::oct << c.before;
    ::chmod(d.c_str(), 0700);
    std::filesystem::remove_all(d);
  }
  // A link to a folder is not followed: the folder it names keeps its mode.
  std::filesystem::create_directories(dir.file("elsewhere"));
  ::chmod(dir.file("elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(".kelvo").c_str()), 0);
  EXPECT_FALSE(tighten_private_dir(dir.file(".kelvo")));
  EXPECT_EQ(file_mode(dir.file("elsewhere")), 0755u);
}

}  // namespace
}  // namespace kelvo::util
