// apply_update against a fake release server and GitHub API on loopback, over a copy of
// an executable in a temporary folder.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "install/release_fixture.h"
#include "install/test_support.h"
#include "install/update.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using testing::read_text_file;

// Each test gets a fresh home with a plain text file standing at bin/kelvo; apply() runs the
// updater against the fake release sites and collects the console output in captured for the whole
// test.
class ApplyUpdateTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() + "/bin");
    testing::write_text_file(target(), OLD);
  }
  std::string target() const { return home() + "/bin/kelvo"; }
  util::Result<UpdateApplied> apply() { return apply_update(sites.source(), captured.console(), target()); }

  const std::string OLD = "old kelvo";
  // Built with the version 1.0.2, matching the v1.0.2 tag that the tests publish.
  const std::string NEW = test::payload("new kelvo", "1.0.2");
  test::FakeReleaseSites sites;
  test::CapturedConsole captured;
};

// The request order is checked as well: the latest tag, then the archive, then the manifest, then
// its signature.
TEST_F(ApplyUpdateTest, FromTheReleaseServer) {
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo-1.0.2/kelvo", NEW}}));
  auto r = apply();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, UpdateApplied::Replaced);
  EXPECT_EQ(captured.out(),
            "Downloading kelvo-linux-x64.tar.gz...\n"
            "SHA-256 checksum verified against the release manifest.\n"
            "Applying atomic executable update to: " + target() + "\n");
  EXPECT_EQ(read_text_file(target()), NEW);
  // The installed file ends with mode 0755, although the file it replaced was written as plain
  // text.
  EXPECT_EQ(testing::file_mode(target()), 0755u);
  EXPECT_EQ(sites.server.paths(), (std::vector<std::string>{"/releases/latest.txt",
                                                             "/releases/v1.0.2/kelvo-linux-x64.tar.gz",
                                                             "/releases/v1.0.2/SHA256SUMS.txt",
                                                             "/releases/v1.0.2/SHA256SUMS.txt.sig"}));
}

// Each case restores the old file and a good v1.0.2 release, then tamper changes one thing. Only
// the start of each error is compared, because some messages go on with detail, and the old file
// must be left byte for byte.
TEST_F(ApplyUpdateTest, EveryRefusalKeepsTheInstalledExecutable) {
  const std::string archive = test::tar_gz({{"kelvo", NEW}});
  // The manifest line format is the digest, two spaces and the file name; the signing cases reuse
  // this exact text.
  const std::string manifest = test::sha256_hex(archive) + "  kelvo-linux-x64.tar.gz\n";
  const std::string base = "/releases/v1.0.2/";
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string error_start;
  } cases[] = {
      {"wrong digest", [&] { sites.publish_on_server("v1.0.2", archive, std::string(64, 'a') + "  kelvo-linux-x64.tar.gz\n"); },
       "SHA-256 checksum mismatch"},
      {"no entry", [&] { sites.publish_on_server("v1.0.2", archive, test::sha256_hex(archive) + "  other\n"); },
       "SHA256SUMS.txt has no entry for kelvo-linux-x64.tar.gz"},
      {"manifest changed after signing",
       [&] { sites.server.page(base + "SHA256SUMS.txt", 200, manifest + "\n"); },
       "SHA256SUMS.txt.sig is not a valid signature"},
      {"signed by another key",
       [&] { sites.server.page(base + "SHA256SUMS.txt.sig", 200, test::ReleaseKey().sign(manifest)); },
       "SHA256SUMS.txt.sig is not a valid signature"},
      {"no signature", [&] { sites.server.page(base + "SHA256SUMS.txt.sig", 404, ""); },
       "Failed to download " + sites.server.origin() + base + "SHA256SUMS.txt.sig: HTTP status 404"},
      {"no manifest", [&] { sites.server.page(base + "SHA256SUMS.txt", 500, ""); },
       "Failed to download " + sites.server.origin() + base + "SHA256SUMS.txt: HTTP status 500"},
      {"empty archive", [&] { sites.publish_on_server("v1.0.2", ""); },
       "Downloaded release file is empty: " + sites.server.origin() + base + "kelvo-linux-x64.tar.gz"},
      {"no binary", [&] { sites.publish_on_server("v1.0.2", test::tar_gz({{"README", "r"}})); },
       "archive does not contain the kelvo binary"},
      {"not ELF", [&] { sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", "#!/bin/sh\n"}})); },
       "Extracted payload does not look like an executable"},
      {"an older signed release under a newer tag",
       [&] {
         // Clearing first removes the v1.0.2 release, so v9.9.9 is the one that gets picked.
         const std::string old_release = test::tar_gz({{"kelvo", test::payload("old", "0.9.0")}});
         sites.server.clear();
         sites.publish_on_server("v9.9.9", old_release);
       },
       "The release published as v9.9.9 contains Kelvo v0.9.0 \xe2\x80\x94 refusing to install it."},
      {"a newer executable under an older tag",
       [&] { sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", test::payload("x", "1.0.3")}})); },
       "The release published as v1.0.2 contains Kelvo v1.0.3 \xe2\x80\x94 refusing to install it."},
      {"no version stamp", [&] { sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", test::payload("x", "")}})); },
       "The executable in the release v1.0.2 carries no Kelvo version \xe2\x80\x94 refusing to install it."},
      {"the running version again",
       [&] {
         // v1.0.1 is the version the error names as this Kelvo's own, so this release is refused
         // as not newer.
         sites.server.clear();
         sites.publish_on_server("v1.0.1", test::tar_gz({{"kelvo", test::payload("x", "1.0.1")}}));
       },
       "The release v1.0.1 is not newer than this Kelvo (v1.0.1) \xe2\x80\x94 refusing to install it."},
      {"a folder where the executable goes",
       [&] {
         // A directory at the target makes the final rename fail.
         std::filesystem::remove(target());
         std::filesystem::create_directory(target());
       },
       "Atomic rename failed: Is a directory"},
      {"newer installed meanwhile",
       [&] { testing::write_text_file(target(), test::own_elf_header() + "\x01kelvo-version=1.0.3\x01"); },
       "Kelvo v1.0.3 was installed meanwhile \xe2\x80\x94 not replacing it with v1.0.2."},
  };
  for (const auto& c : cases) {
    // remove_all, because the previous case may have left a directory in place of the file.
    std::filesystem::remove_all(target());
    testing::write_text_file(target(), OLD);
    sites.server.clear();
    sites.publish_on_server("v1.0.2", archive);
    c.tamper();
    // A directory gives an empty before, which skips the content check below.
    const std::string before = std::filesystem::is_directory(target()) ? "" : read_text_file(target());
    auto r = apply();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_text_file(target()), before) << c.name;
    }
    // The first entry listed in bin must be the target itself.
    EXPECT_EQ(std::filesystem::directory_iterator(home() + "/bin")->path(), target()) << c.name << ": nothing else written";
  }
}

// A target already stamped with 1.0.2 yields AlreadyInstalled and is left as it was.
TEST_F(ApplyUpdateTest, TheSameReleaseInstalledMeanwhileIsKept) {
  const std::string stamped = test::own_elf_header() + "\x01kelvo-version=1.0.2\x01";
  testing::write_text_file(target(), stamped);
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", NEW}}));
  auto r = apply();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, UpdateApplied::AlreadyInstalled);
  EXPECT_EQ(read_text_file(target()), stamped);
  EXPECT_TRUE(captured.out().ends_with("Kelvo v1.0.2 is already installed at " + target() + ".\n"));
}

// The asset list names the zip before the tar.gz, and the zip is what gets downloaded and
// installed; notes.txt is passed over.
TEST_F(ApplyUpdateTest, FromGitHubTheFirstAcceptedAssetIsInstalled) {
  const std::string zip = test::zip_archive({{"kelvo", NEW}});
  const std::string manifest = test::sha256_hex(zip) + "  kelvo-linux-x64.zip\n";
  sites.github.page("/repos/kelvo-dev/kelvo/releases/latest", 200,
                    sites.github_release_json("v1.0.2", {"notes.txt", "kelvo-linux-x64.zip", "kelvo-linux-x64.tar.gz",
                                                          "SHA256SUMS.txt", "SHA256SUMS.txt.sig"}));
  sites.github.page("/download/kelvo-linux-x64.zip", 200, zip);
  sites.github.page("/download/SHA256SUMS.txt", 200, manifest);
  sites.github.page("/download/SHA256SUMS.txt.sig", 200, sites.key.sign(manifest));
  auto r = apply();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text_file(target()), NEW);
  EXPECT_TRUE(captured.out().starts_with("Downloading kelvo-linux-x64.zip...\n"));
}

// A fresh console per case makes each expected output that case's alone. A differently cased name
// and a .tgz do not match. In the last two cases the archive is downloaded before the missing
// manifest or signature is noticed.
TEST_F(ApplyUpdateTest, GitHubReleasesWithoutWhatTheUpdateNeeds) {
  const std::string page = "/repos/kelvo-dev/kelvo/releases/latest";
  sites.github.page("/download/kelvo-linux-x64.tar.gz", 200, test::tar_gz({{"kelvo", NEW}}));
  sites.github.page("/download/SHA256SUMS.txt", 200, "x");
  struct Case {
    std::vector<std::string> assets;
    std::string out, error;
  } cases[] = {
      {{}, "", "No release binary found for kelvo-linux-x64 in the release."},
      {{"Kelvo-linux-x64", "kelvo-linux-x64.tgz", "SHA256SUMS.txt"}, "",
       "No release binary found for kelvo-linux-x64 in the release."},
      {{"kelvo-linux-x64.tar.gz"}, "Downloading kelvo-linux-x64.tar.gz...\n",
       "Release does not publish a SHA256SUMS.txt checksum manifest \xe2\x80\x94 refusing to install an unverified "
       "binary. Please update manually from https://github.example/kelvo-dev/kelvo/releases"},
      {{"kelvo-linux-x64.tar.gz", "SHA256SUMS.txt"}, "Downloading kelvo-linux-x64.tar.gz...\n",
       "Release does not publish a SHA256SUMS.txt.sig signature \xe2\x80\x94 refusing to install an unverified "
       "binary. Please update manually from https://github.example/kelvo-dev/kelvo/releases"},
  };
  for (const auto& c : cases) {
    sites.github.page(page, 200, sites.github_release_json("v1.0.2", c.assets));
    test::CapturedConsole out;
    auto r = apply_update(sites.source(), out.console(), target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out.out(), c.out);
    EXPECT_EQ(read_text_file(target()), OLD);
  }
}

// Exactly 300000 bytes is refused with the cap of 300000, while 299999 bytes comes back whole.
TEST_F(ApplyUpdateTest, DownloadSizes) {
  const std::string url = sites.server.origin() + "/big";
  constexpr std::size_t CAP = 300'000;
  sites.server.page("/big", 200, std::string(CAP, 'x'));
  auto at = download_release_file(sites.source(), url, UPDATER_USER_AGENT, RELEASE_FILE_TIMEOUT, CAP);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), "Downloaded release file exceeds the 300000-byte safety cap.");
  sites.server.page("/big", 200, std::string(CAP - 1, 'x'));
  auto under = download_release_file(sites.source(), url, UPDATER_USER_AGENT, RELEASE_FILE_TIMEOUT, CAP);
  ASSERT_TRUE(under) << under.error();
  EXPECT_EQ(under->size(), CAP - 1);
}

}  // namespace
}  // namespace kelvo::install
