// The installer's writer and the process umask: an ordinary new file takes 0666 under
// the umask, read by nobody but the kernel at creation, so no other thread ever sees
// the umask changed under it.
#include "install/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_env.h"
#include "umask_watch.h"

namespace kelvo::install {
namespace {

class AtomicWriteTest : public testing::TempHomeTest {};

TEST_F(AtomicWriteTest, AnOrdinaryNewFileTakesTheUmaskWithoutTheUmaskBeingTouched) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> mode;
    unsigned expected;
  } cases[] = {
      {022, ORDINARY_FILE_MODE, 0644},
      {027, ORDINARY_FILE_MODE, 0640},
      {077, ORDINARY_FILE_MODE, 0600},
      {022, 0600, 0600},  // an explicit mode is exact, whatever the umask
      {0, 0640, 0640},
  };
  // The watch itself sees the old way of reading the umask.
  EXPECT_TRUE(kelvo::testing::calls_umask([] { ::umask(::umask(0)); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string path = home() + "/file-" + std::to_string(c.umask) + "-" + std::to_string(c.expected);
    const mode_t old = ::umask(c.umask);
    const bool changed = kelvo::testing::calls_umask([&] {
      if (!write_replacing(path, "text\n", c.mode, ".tmp")) ::_exit(4);
    });
    ::umask(old);
    EXPECT_FALSE(changed);
    EXPECT_EQ(kelvo::testing::file_mode(path), c.expected);
  }
}

}  // namespace
}  // namespace kelvo::install
