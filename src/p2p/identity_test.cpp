/*
 * Tests load_or_create_identity and listen_port under the temporary home that TempHomeTest sets
 * up, with node_identity.bin in its data_dir. The cases cover first creation and an unchanged
 * reload, a known key decoding to its known peer id with the mode put back to 0600, and
 * undecodable files renamed aside and replaced. They also cover paths that cannot be read or are
 * not regular files, which are left as they are while the run gets a key of its own, plus an
 * explicit KELVO_IDENTITY path, exhausted temporary names, a missing home and the port parsing
 * table.
 */
#include "p2p/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_env.h"

namespace kelvo::p2p {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::file_mode;
using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored, and std::stoi
// throws on a pair that is not hex.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The Ed25519 private key of the libp2p peer id specification's test vectors.
const std::string VECTOR_KEY = from_hex(
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
const char* const VECTOR_PEER_ID = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Sorted, so comparisons do not depend on the order the directory lists its entries in.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class IdentityTest : public kelvo::testing::TempHomeTest {
 protected:
  std::string id_file() const { return data_dir() + "/node_identity.bin"; }
};

// The stored key is 68 bytes, starts with a fixed four-byte header, has mode 0600, and leaves no
// temporary file behind; a second load must reuse it without rewriting the file.
TEST_F(IdentityTest, CreatedOnceThenReloadedUnchanged) {
  const NodeIdentity first = load_or_create_identity();
  const std::string bytes = read_text_file(id_file());
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  EXPECT_EQ(file_mode(id_file()), 0600u);
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"node_identity.bin"}) << "no temporary file left";
  EXPECT_EQ(load_or_create_identity().peer_id(), first.peer_id());
  EXPECT_EQ(read_text_file(id_file()), bytes);
  EXPECT_TRUE(first.peer_id().to_base58().starts_with("12D3KooW"));
}

// The file is written with mode 0644; loading decodes it as is and tightens the mode to 0600
// without changing the bytes.
TEST_F(IdentityTest, Libp2pTestVectorGivesItsPeerIdAndModeIsRestored) {
  fs::create_directories(data_dir());
  write_text_file(id_file(), VECTOR_KEY);
  ::chmod(id_file().c_str(), 0644);
  EXPECT_EQ(load_or_create_identity().peer_id().to_base58(), VECTOR_PEER_ID);
  EXPECT_EQ(file_mode(id_file()), 0600u);
  EXPECT_EQ(read_text_file(id_file()), VECTOR_KEY);
}

// One byte of the key changed, a changed type byte, a byte too few or too many, and an empty file
// must each fail to decode, be renamed aside as node_identity.bin.bad-<time> with its bytes
// intact, and be replaced by a new stored key.
TEST_F(IdentityTest, UndecodableFileIsMovedAsideAndReplaced) {
  std::string mismatched = VECTOR_KEY;
  mismatched[67] = static_cast<char>(mismatched[67] ^ 1);
  std::string rsa = VECTOR_KEY;
  rsa[1] = 0x00;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"public half does not match", mismatched},
      {"key type RSA", rsa},
      {"67 bytes", VECTOR_KEY.substr(0, 67)},
      {"69 bytes", VECTOR_KEY + "x"},
      {"empty", ""},
  };
  // The data directory is rebuilt per case, so exactly the new file and one aside file remain.
  for (const auto& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    write_text_file(id_file(), c.bytes);
    const NodeIdentity id = load_or_create_identity();
    EXPECT_NE(id.peer_id().to_base58(), VECTOR_PEER_ID) << c.name;
    const auto names = names_in(data_dir());
    ASSERT_EQ(names.size(), 2u) << c.name;
    EXPECT_EQ(names[0], "node_identity.bin") << c.name;
    EXPECT_TRUE(names[1].starts_with("node_identity.bin.bad-")) << c.name;
    EXPECT_EQ(read_text_file(data_dir() + "/" + names[1]), c.bytes) << c.name << ": the old bytes are kept";
    // The second load finds and decodes the file the first one stored.
    EXPECT_EQ(load_or_create_identity().peer_id(), id.peer_id()) << c.name << ": the new identity was stored";
  }
}

TEST_F(IdentityTest, UnreadablePathIsLeftAloneAndTheKeyIsForThisRunOnly) {
  // With a directory at the path, the stat succeeds but the read fails, so each call makes a
  // different key and writes nothing.
  fs::create_directories(id_file());  // a directory where the file should be: reading fails
  const NodeIdentity a = load_or_create_identity();
  const NodeIdentity b = load_or_create_identity();
  EXPECT_NE(a.peer_id(), b.peer_id());
  EXPECT_TRUE(fs::is_directory(id_file()));
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"node_identity.bin"});
}

TEST_F(IdentityTest, AnIdentityThatIsNoRegularFileIsNeverReadAndKept) {
  // A FIFO would hold the start for good; a link is not followed (and not replaced).
  fs::create_directories(data_dir());
  // A FIFO is not a regular file, so it is never opened for reading; each load gets a key of its
  // own and the FIFO stays.
  ASSERT_EQ(::mkfifo(id_file().c_str(), 0600), 0);
  const NodeIdentity a = load_or_create_identity();
  EXPECT_NE(load_or_create_identity().peer_id(), a.peer_id()) << "a key for this run only";
  EXPECT_EQ(fs::status(id_file()).type(), fs::file_type::fifo);
  fs::remove(id_file());
  // A symbolic link at the path is neither followed nor replaced.
  ASSERT_EQ(::symlink("/dev/zero", id_file().c_str()), 0);
  (void)load_or_create_identity();
  EXPECT_TRUE(fs::is_symlink(id_file()));
}

// Missing parent directories of an explicit path are created; only my.key is left in them, and the
// default data directory is never made.
TEST_F(IdentityTest, ExplicitPathInAMissingDirectory) {
  const std::string path = home() + "/a/b/my.key";
  env_.set("KELVO_IDENTITY", path);
  const NodeIdentity id = load_or_create_identity();
  EXPECT_EQ(read_text_file(path).size(), 68u);
  EXPECT_EQ(names_in(home() + "/a/b"), std::vector<std::string>{"my.key"});
  EXPECT_EQ(load_or_create_identity().peer_id(), id.peer_id());
  EXPECT_FALSE(fs::exists(data_dir())) << "the default place is not used";
}

TEST_F(IdentityTest, AllTemporaryNamesTakenMeansUsedButNotStored) {
  fs::create_directories(data_dir());
  // All eight temporary names for this process (.0 to .7) are taken, so every attempt fails on
  // open and the key is used without being stored; two loads then differ.
  for (int n = 0; n < 8; ++n)
    write_text_file(data_dir() + "/node_identity.tmp." + std::to_string(::getpid()) + "." + std::to_string(n), "x");
  const NodeIdentity a = load_or_create_identity();
  EXPECT_FALSE(fs::exists(id_file()));
  EXPECT_NE(load_or_create_identity().peer_id(), a.peer_id());
  // The eighth attempt is the last: with one name free the identity is stored under it.
  fs::remove(data_dir() + "/node_identity.tmp." + std::to_string(::getpid()) + ".7");
  // With .7 free, the last attempt succeeds; the rename then leaves no temporary file under that
  // name.
  const NodeIdentity stored = load_or_create_identity();
  EXPECT_EQ(load_or_create_identity().peer_id(), stored.peer_id());
  EXPECT_FALSE(fs::exists(data_dir() + "/node_identity.tmp." + std::to_string(::getpid()) + ".7"));
}

TEST_F(IdentityTest, NoHomeMeansAFreshUnsavedKey) {
  // Without HOME there is no path, and each load makes a new unsaved key.
  env_.unset("HOME");
  EXPECT_FALSE(identity_path());
  EXPECT_NE(load_or_create_identity().peer_id(), load_or_create_identity().peer_id());
  env_.set("HOME", home());
  // An empty KELVO_IDENTITY also yields no path, even with HOME set, and creates no data
  // directory.
  env_.set("KELVO_IDENTITY", "");
  EXPECT_FALSE(identity_path()) << "an empty setting names no file";
  EXPECT_NE(load_or_create_identity().peer_id(), load_or_create_identity().peer_id());
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// White space is trimmed and one '+' is allowed, as are leading zeros. A '-', a second '+', an
// inner space, any other non-digit, an empty value or a value above 65535 gives the default 37777.
// 99999999999 stops as soon as the running value passes 65535, before it can overflow.
TEST_F(IdentityTest, ListenPortTable) {
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 37777}, {"4001", 4001}, {" 4001\t", 4001}, {"+4001", 4001}, {"\xC2\xA0" "80", 80},
      {"0", 0}, {"65535", 65535}, {"0004001", 4001}, {"-1", 37777}, {"65536", 37777}, {"port", 37777},
      {"", 37777}, {"+", 37777}, {"-", 37777}, {"++1", 37777}, {"40 01", 37777}, {"99999999999", 37777},
  };
  for (const auto& c : cases) {
    if (c.value) env_.set("KELVO_LISTEN_PORT", *c.value);
    else env_.unset("KELVO_LISTEN_PORT");
    EXPECT_EQ(listen_port(), c.port) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace kelvo::p2p
