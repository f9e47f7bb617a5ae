/*
 * Unit tests for the updater's building blocks: manifest digest lookup, Ed25519 signature
 * checking, binary extraction from tar.gz and zip under a size cap, the ELF check, atomic
 * replacement with its temporary file and cleanup, and the running-path and version helpers. Most
 * tests are tables pairing an input with the expected error text, where an empty string means
 * success. ReplaceTest works in a temporary home whose bin/kelvo starts as "old" with mode 0700.
 * FailingFileSystem makes one chosen write step fail, so each step's failure path can be checked.
 */
#include "install/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "install/release_fixture.h"
#include "install/test_support.h"
#include "util/failing_file_system.h"
#include "process.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using testing::read_text_file;
using testing::write_text_file;

const std::string GOOD = "fine";
// Every manifest case is checked against GOOD's bytes, so DIGEST is the digest a matching manifest
// line must carry.
const std::string DIGEST = test::sha256_hex(GOOD);

// Hex case in the digest is ignored. CRLF endings, junk lines, other names' entries, words after
// the name and an ideographic space separator are all tolerated. The name itself must match
// exactly: a '*' marker, a './' prefix or different case means no entry. Only the first line
// naming the file counts, so a wrong digest there gives a mismatch even though a correct line
// follows.
TEST(UpdateTest, ManifestVerification) {
  std::string upper = DIGEST;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong(64, '0');
  struct Case {
    std::string manifest;
    std::string error;  // empty: verified
  } cases[] = {
      {DIGEST + "  kelvo-linux-x64.tar.gz\n", ""},
      {upper + "  kelvo-linux-x64.tar.gz", ""},
      {"junk\n" + wrong + " other\r\n" + DIGEST + " kelvo-linux-x64.tar.gz extra words\r\n", ""},
      {DIGEST + "\xe3\x80\x80kelvo-linux-x64.tar.gz\n", ""},  // an ideographic space separates too
      {DIGEST + " *kelvo-linux-x64.tar.gz\n", "SHA256SUMS.txt has no entry for kelvo-linux-x64.tar.gz"},
      {DIGEST + " ./kelvo-linux-x64.tar.gz\n", "SHA256SUMS.txt has no entry for kelvo-linux-x64.tar.gz"},
      {"", "SHA256SUMS.txt has no entry for kelvo-linux-x64.tar.gz"},
      {wrong + "  kelvo-linux-x64.tar.gz\n" + DIGEST + "  kelvo-linux-x64.tar.gz\n",
       "SHA-256 checksum mismatch \xe2\x80\x94 downloaded file does not match the release manifest"},
      {DIGEST + "  kelvo-linux-x64.TAR.GZ\n", "SHA256SUMS.txt has no entry for kelvo-linux-x64.tar.gz"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest(c.manifest, "kelvo-linux-x64.tar.gz", GOOD);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.manifest;
  }
}

// The signature covers the exact manifest bytes, so one trailing space already fails. A signature
// by another key fails, and so does one missing two hex digits (one byte) or an empty one. A key
// that is not 32 bytes of hex gets its own message rather than the refusal.
TEST(UpdateTest, ManifestSignature) {
  test::ReleaseKey key, other;
  const std::string manifest = DIGEST + "  kelvo-linux-x64.tar.gz\n";
  const std::string refused =
      "SHA256SUMS.txt.sig is not a valid signature of the manifest by this build's release key \xe2\x80\x94 refusing "
      "to install an unverified binary.";
  struct Case {
    std::string manifest, signature, key, error;
  } cases[] = {
      {manifest, key.sign(manifest), key.public_hex(), ""},
      {manifest + " ", key.sign(manifest), key.public_hex(), refused},
      {manifest, other.sign(manifest), key.public_hex(), refused},
      {manifest, key.sign(manifest).substr(2), key.public_hex(), refused},
      {manifest, "", key.public_hex(), refused},
      {manifest, key.sign(manifest), "abc", "this build's release key is not 32 bytes of hexadecimal"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest_signature(c.manifest, c.signature, c.key);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.signature;
  }
}

// The binary is found by its base name "kelvo" or "kelvo.exe", in any directory and with or
// without "./". Names like "kelvos" or "kelvo.bin" never match, and directory entries are skipped.
// A file name that is neither ".tar.gz" nor ".zip" (matched case-sensitively) gets its bytes back
// unchanged.
TEST(UpdateTest, ExtractBinary) {
  const std::string bin = test::payload("new");
  // A compression method nobody knows, in the central directory entry of the first member.
  std::string damaged = test::zip_archive({{"README", "r"}, {"kelvo", bin}});
  // find returns the first central directory header, which is README's, so the damaged member is
  // not the kelvo one. Even so, the case expects the whole extraction to fail.
  damaged[damaged.find("PK\x01\x02") + 10] = 0x42;
  damaged[damaged.find("PK\x01\x02") + 11] = 0x42;
  struct Case {
    std::string name, bytes, result;  // result: the data, or the start of the error
  } cases[] = {
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"kelvo", bin}, {"README", "r"}}), bin},
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"README", "r"}, {"release/kelvo", bin}}), bin},
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"./kelvo.exe", bin}}), bin},
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"kelvo/", "", true}, {"kelvo/kelvo", bin}}), ""},
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"kelvos", bin}, {"a/kelvo.bin", bin}}),
       "archive does not contain the kelvo binary"},
      {"kelvo-linux-x64.tar.gz", test::tar_gz({{"kelvo", bin}}).substr(0, 30), "invalid tar.gz entry: "},
      {"kelvo-linux-x64.tar.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21),
       "invalid tar.gz entry: "},  // gzip of "a", no tar inside
      {"kelvo-linux-x64.zip", test::zip_archive({{"docs/", "", true}, {"README", "r"}, {"bin/kelvo", bin}}), bin},
      {"kelvo-linux-x64.zip", test::zip_archive({{"kelvo.exe", bin}}), bin},
      {"kelvo-linux-x64.zip", test::zip_archive({{"README", "r"}}), "zip archive does not contain the kelvo binary"},
      {"kelvo-linux-x64.zip", "not a zip", "invalid zip archive: "},
      {"kelvo-linux-x64.zip", damaged, "invalid zip entry: "},
      {"kelvo-linux-x64", "raw bytes", "raw bytes"},
      {"kelvo-linux-x64.exe", "raw bytes", "raw bytes"},
      {"kelvo-linux-x64.TAR.GZ", "raw bytes", "raw bytes"},
  };
  for (const auto& c : cases) {
    auto r = extract_binary(c.name, c.bytes, EXTRACTION_CAP);
    const std::string got = r ? *r : r.error();
    // On failure only the expected prefix is compared. An empty expected result therefore accepts
    // any error, so the "kelvo/" directory case only requires that kelvo/kelvo's bytes are not
    // returned.
    if (r) {
      EXPECT_EQ(got, c.result) << c.name;
    } else {
      EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.name;
    }
  }
  // Runs only where libzip can handle AES-256. An encrypted member placed before kelvo must make
  // the extraction fail as an invalid entry.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    auto r = extract_binary("kelvo-linux-x64.zip", test::zip_archive({{"secret", "s", false, true}, {"kelvo", bin}}),
                            EXTRACTION_CAP);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid zip entry: ")) << r.error();
  }
}

// The caps the updater enforces, pinned: the boundary tests below hold them small.
TEST(UpdateTest, TheUpdaterCapsAreTheReleaseLimits) {
  EXPECT_EQ(DOWNLOAD_SAFETY_CAP, 100'000'000u);
  EXPECT_EQ(EXTRACTION_CAP, 268'435'456u);
}

// An entry of exactly CAP bytes is refused and CAP - 1 bytes are accepted, for both formats. An
// entry of 20 × CAP bytes gets the same message. For zip the message starts with "zip" instead of
// "archive": "zip" + " entry expands to the 200000-byte ...".
TEST(UpdateTest, ExtractionCapIsRefusedAtExactlyTheLimit) {
  // Several of the reader's 64 KiB pieces, so the count runs across reads.
  constexpr std::size_t CAP = 200'000;
  const std::string cap_error = "archive entry expands to the 200000-byte extraction cap \xe2\x80\x94 refusing possible decompression bomb";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> accepted;  // the size extracted, or nothing when refused
    std::string error;
  };
  const Case cases[] = {
      {"kelvo-linux-x64.tar.gz", test::tar_gz_of_zeros(CAP), std::nullopt, cap_error},
      {"kelvo-linux-x64.tar.gz", test::tar_gz_of_zeros(CAP - 1), CAP - 1, ""},
      {"kelvo-linux-x64.tar.gz", test::tar_gz_of_zeros(20 * CAP), std::nullopt, cap_error},
      {"kelvo-linux-x64.zip", test::zip_archive({{"kelvo", std::string(CAP, '\0')}}), std::nullopt,
       "zip" + cap_error.substr(std::string("archive").size())},
      {"kelvo-linux-x64.zip", test::zip_archive({{"kelvo", std::string(CAP - 1, '\0')}}), CAP - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.bytes.size()) + " bytes");
    auto r = extract_binary(c.name, c.bytes, CAP);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), *c.accepted);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(UpdateTest, OnlyAnElfOfThisMachineIsAccepted) {
  const std::string own = test::own_elf_header();
  std::string other_machine = own;
  // Bytes 18 and 19 hold the ELF machine field; this writes 0x00b7 little-endian.
  other_machine[18] = static_cast<char>(0xb7);  // aarch64
  other_machine[19] = 0;
  std::string other_class = own;
  // Byte 4 is the ELF class: 1 becomes 2, anything else becomes 1.
  other_class[4] = own[4] == 2 ? 1 : 2;
  const std::string not_elf = "Extracted payload does not look like an executable \xe2\x80\x94 aborting update.";
  const std::string foreign = "Extracted payload is not an executable for this machine \xe2\x80\x94 aborting update.";
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {own, ""}, {"", not_elf}, {"\x7f" "EL", not_elf}, {"#!/bin/sh\necho hi\n", not_elf},
      {"\x7f" "ELF", foreign}, {other_machine, foreign}, {other_class, foreign},
  };
  for (const auto& c : cases) {
    auto r = check_executable(c.bytes);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

class ReplaceTest : public testing::TempHomeTest {
 protected:
  std::string target() const { return home() + "/bin/kelvo"; }
  // The temporary name replace_executable uses for this process, so tests can plant a leftover or
  // check that none remains.
  std::string temp() const { return home() + "/bin/.kelvo_update_" + std::to_string(::getpid()) + ".tmp"; }
  void SetUp() override {
    std::filesystem::create_directories(home() + "/bin");
    write_text_file(target(), "old");
    ::chmod(target().c_str(), 0700);
  }
};

TEST_F(ReplaceTest, ReplacesTheFileWithMode0755AndLeavesNoTemporaryFile) {
  // This leftover carries the running test's own pid, so the dead-update cleanup leaves it alone.
  // The replacement must still succeed despite O_EXCL and leave no temporary file behind.
  write_text_file(temp(), "a crash's left-over");
  ASSERT_TRUE(replace_executable(target(), "new"));
  EXPECT_EQ(read_text_file(target()), "new");
  EXPECT_EQ(testing::file_mode(target()), 0755u);
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(ReplaceTest, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
  // Each version is 4 MiB. A read that equals neither version would show a partly written file.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  write_text_file(target(), a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string got = read_text_file(target());
      if (got != a && got != b) ++torn;
      ++reads;
    }
  });
  // Twenty replacements alternate b, a, b, …; i = 0 writes b, because the file starts as a.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(replace_executable(target(), i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(ReplaceTest, FailuresKeepTheOldExecutable) {
  // The rename fails: a directory stands where the executable should be replaced.
  const std::string dir_target = home() + "/bin/kelvo-dir";
  std::filesystem::create_directories(dir_target + "/inside");
  // Renaming a file over a non-empty directory fails with EISDIR. The message adds the sudo hint,
  // and the temporary file must already be gone.
  auto r = replace_executable(dir_target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Atomic rename failed: Is a directory. You may need elevated permissions (sudo).");
  EXPECT_FALSE(std::filesystem::exists(temp())) << "the temporary file is removed";

  // Each step of the write fails in turn: the old executable stays, nothing is left beside it.
  for (const auto step : {util::WriteStep::Open, util::WriteStep::Write, util::WriteStep::Fsync,
                          util::WriteStep::Rename}) {
    util::FailingFileSystem fs;
    fs.fail_at = step;
    auto failed = replace_executable(target(), "new", &fs);
    // fs.steps.back() names the last step attempted, which labels the failing iteration.
    ASSERT_FALSE(failed) << fs.steps.back();
    EXPECT_EQ(read_text_file(target()), "old") << fs.steps.back();
    EXPECT_FALSE(std::filesystem::exists(temp())) << fs.steps.back();
  }

  // The directory cannot be written.
  const std::string err = test::with_read_only_dir(home() + "/bin", [&](const Console& c) {
    auto w = replace_executable(target(), "new");
    c.error(w ? "" : w.error());
  });
  // The child that tried has a process id of its own.
  EXPECT_TRUE(err.starts_with("Failed to write temporary binary at " + home() + "/bin/.kelvo_update_")) << err;
  EXPECT_EQ(read_text_file(target()), "old");
}

// What killed updates left is removed before the next one writes; a file whose writer
// still runs, and every other name, stays.
TEST_F(ReplaceTest, AnUpdateRemovesTheFilesOfKilledUpdatesOnly) {
  // A process that has ended: its id is free until reused.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string bin = home() + "/bin/";
  const std::string dead = bin + ".kelvo_update_" + std::to_string(gone) + ".tmp";
  const std::string alive = bin + ".kelvo_update_1.tmp";  // init never ends
  // Only an exact ".kelvo_update_<pid>.tmp" name is a candidate, so an extra suffix keeps this
  // file even though its pid is dead.
  const std::string other = bin + ".kelvo_update_" + std::to_string(gone) + ".tmp.keep";
  for (const auto& f : {dead, alive, other}) write_text_file(f, "left over");
  ASSERT_TRUE(replace_executable(target(), "new"));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(read_text_file(target()), "new");
}

TEST(UpdateTest, RunningExecutablePathAndVersionStamp) {
  // " (deleted)" is removed only as a suffix; the same text inside the path stays.
  EXPECT_EQ(without_deleted_suffix("/usr/bin/kelvo (deleted)"), "/usr/bin/kelvo");
  EXPECT_EQ(without_deleted_suffix("/usr/bin/kelvo"), "/usr/bin/kelvo");
  EXPECT_EQ(without_deleted_suffix("/opt/a (deleted)/kelvo"), "/opt/a (deleted)/kelvo");
  // The test build is stamped 1.0.1. The command tests rely on this as "installed: v1.0.1".
  EXPECT_EQ(installed_version(testing::kelvo_binary()), "1.0.1");
}

}  // namespace
}  // namespace kelvo::install
