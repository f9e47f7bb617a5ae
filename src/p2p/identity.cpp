#include "p2p/identity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::p2p {

namespace {

// Temporary names per process id before giving up on storing the identity.
constexpr int IDENTITY_TEMP_ATTEMPTS = 8;
constexpr mode_t IDENTITY_MODE = 0600;
// An encoded key is 68 bytes; anything much larger is not an identity.
constexpr std::size_t IDENTITY_MAX_BYTES = 4096;

std::string join_data_file(const std::string& home, const char* name) {
  return home.empty() ? std::string(".kelvo/") + name : home + "/.kelvo/" + name;
}

// "<dir>/node_identity.bin" -> "<dir>/node_identity.tmp.<pid>.<n>"; a name without an
// extension (or only a leading dot) gets ".tmp.<pid>.<n>" appended.
std::string identity_temp_path(const std::string& path, int attempt) {
  const auto slash = path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.find_last_of('.');
  const std::string suffix = "tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot + 1) + suffix;
  return path + "." + suffix;
}

std::optional<net::Keypair> decode_identity(const std::string& bytes) {
  return net::Keypair::from_protobuf(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Moves `from` to `to` only when nothing is at `to`, so an identity that another
// process stored meanwhile is never overwritten.
enum class Placed { Yes, Taken, Failed };
Placed rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::Yes;
  if (errno == EEXIST) return Placed::Taken;
  if (errno != EINVAL && errno != ENOSYS) return Placed::Failed;
  // A file system without the no-replace flag: a hard link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Placed::Yes;
  }
  return errno == EEXIST ? Placed::Taken : Placed::Failed;
}

// Stores a new identity at path when nothing is there. Returns the identity to use:
// the new one, or the one another process placed first.
net::Keypair store_new_identity(const std::string& path, net::Keypair fresh) {
  const std::vector<std::uint8_t> encoded = fresh.to_protobuf();
  (void)util::make_dirs(util::parent_dir(path), 0777);
  const std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  for (int attempt = 0; attempt < IDENTITY_TEMP_ATTEMPTS; ++attempt) {
    util::AtomicWriteOptions options;
    options.mode = IDENTITY_MODE;
    options.temp_path = identity_temp_path(path, attempt);
    options.clear_stale_temp = false;  // another node of this user may be writing it
    // An identity that another process stored meanwhile is never overwritten.
    options.no_replace = true;
    auto w = util::write_atomically(path, bytes, options);
    if (w) return fresh;
    if (w.error().step == util::WriteStep::Open && w.error().err == EEXIST) continue;
    if (w.error().step == util::WriteStep::Rename && w.error().err == EEXIST) {
      // Another node of this user stored its identity first: share it.
      if (auto other = util::read_regular_file(path, IDENTITY_MAX_BYTES))
        if (auto kp = decode_identity(*other)) return *kp;
    }
    return fresh;
  }
  return fresh;
}

}  // namespace

std::optional<std::string> identity_path() {
  if (auto p = util::env_utf8("KELVO_IDENTITY")) {
    if (p->empty()) return std::nullopt;  // names no file: a fresh key, nothing written
    return p;
  }
  if (auto home = util::home_dir()) return join_data_file(*home, "node_identity.bin");
  return std::nullopt;
}

NodeIdentity load_or_create_identity() {
  const auto path = identity_path();
  if (!path) return {net::Keypair::generate()};

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno != ENOENT) return {net::Keypair::generate()};  // cannot look: touch nothing
    return {store_new_identity(*path, net::Keypair::generate())};
  }
  // Regular files only, never through a link; group and other bits are taken away.
  auto bytes = util::read_regular_file(*path, IDENTITY_MAX_BYTES, nullptr, /*harden=*/true);
  if (!bytes) return {net::Keypair::generate()};  // unreadable: keep it, use a key for this run only
  if (auto kp = decode_identity(*bytes)) return {*kp};

  // Undecodable: keep the old bytes for inspection instead of destroying them.
  const std::string aside = *path + ".bad-" + std::to_string(util::system_clock().now_unix());
  if (rename_no_replace(*path, aside) != Placed::Yes) return {net::Keypair::generate()};
  return {store_new_identity(*path, net::Keypair::generate())};
}

std::uint16_t listen_port() {
  const auto value = util::env_utf8("KELVO_LISTEN_PORT");
  if (!value) return DEFAULT_LISTEN_PORT;
  std::string_view text = util::trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return DEFAULT_LISTEN_PORT;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return DEFAULT_LISTEN_PORT;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return DEFAULT_LISTEN_PORT;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace kelvo::p2p
