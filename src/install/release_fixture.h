#pragma once
// Release fixtures for the updater's tests: tar.gz and zip archives built in memory,
// a release key made per test, and a fake release server and GitHub API on loopback.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_site.h"
#include "install/release.h"
#include "util/fs.h"

namespace kelvo::install::test {

struct ArchiveEntry {
  std::string path;
  std::string data;
  bool directory = false;
  bool encrypted = false;  // zip only
};

// A pax tar.gz writer appending to out, at gzip's own level unless one is named.
inline archive* open_tar_gz_writer(std::string& out, const char* compression_level = nullptr) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (compression_level) archive_write_set_filter_option(a, "gzip", "compression-level", compression_level);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  return a;
}

inline std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = open_tar_gz_writer(out);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A tar.gz holding one entry "kelvo" of `size` zero bytes, written a mebibyte at a time.
inline std::string tar_gz_of_zeros(std::size_t size) {
  std::string out;
  archive* a = open_tar_gz_writer(out, "1");
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "kelvo");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  const std::string zeros(1 << 20, '\0');
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(zeros.size(), size - done);
    archive_write_data(a, zeros.data(), n);
    done += n;
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string zip_archive(const std::vector<ArchiveEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  for (const auto& e : entries) {
    if (e.directory) {
      zip_dir_add(za, e.path.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(za, e.path.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (e.encrypted) zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
  }
  zip_close(za);
  std::string out;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

// The first bytes of the running program: an ELF header of this machine.
inline std::string own_elf_header() {
  auto bytes = util::read_file("/proc/self/exe");
  return bytes->substr(0, 64);
}

// An executable payload this machine accepts, with a marker to recognise it by and the
// version stamp a Kelvo build carries (none when `version` is empty).
inline std::string payload(const std::string& marker, const std::string& version = "1.0.2") {
  return own_elf_header() + marker + (version.empty() ? "" : "\x01kelvo-version=" + version + "\x01");
}

// A real program of this machine restamped as Kelvo `version`: its own stamp (same
// length) rewritten in place, or one appended, which the program never reads.
inline std::string restamped(std::string program, const std::string& version) {
  const std::string prefix = "\x01kelvo-version=";
  bool found = false;
  for (auto at = program.find(prefix); at != std::string::npos; at = program.find(prefix, at + 1)) {
    const auto end = program.find('\x01', at + prefix.size());
    if (end == std::string::npos || end - at - prefix.size() != version.size()) continue;
    program.replace(at + prefix.size(), version.size(), version);
    found = true;
  }
  return found ? program : program + prefix + version + "\x01";
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

struct ReleaseKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ReleaseKey() { crypto_sign_keypair(pk, sk); }
  std::string public_hex() const {
    char hex[sizeof pk * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    return hex;
  }
  // The detached signature in hexadecimal with a line feed, as a release carries it.
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    char hex[sizeof sig * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    return std::string(hex) + "\n";
  }
};

// A release server and a GitHub API, both fakes on loopback.
struct FakeReleaseSites {
  testing::FakeSite server;
  testing::FakeSite github;
  ReleaseKey key;

  ReleaseSource source() const {
    return {server.origin(), "kelvo-dev/kelvo", github.origin(), "https://github.example", key.public_hex(), true};
  }

  // Publishes `tag` on the release server with a file, its manifest and signature.
  void publish_on_server(const std::string& tag, const std::string& file, std::string manifest = {}) {
    if (manifest.empty()) manifest = sha256_hex(file) + "  kelvo-linux-x64.tar.gz\n";
    server.page("/releases/latest.txt", 200, tag + "\n");
    server.page("/releases/" + tag + "/kelvo-linux-x64.tar.gz", 200, file);
    server.page("/releases/" + tag + "/SHA256SUMS.txt", 200, manifest);
    server.page("/releases/" + tag + "/SHA256SUMS.txt.sig", 200, key.sign(manifest));
  }

  std::string github_release_json(const std::string& tag, const std::vector<std::string>& asset_names) const {
    std::string assets;
    for (const auto& n : asset_names) {
      if (!assets.empty()) assets += ",";
      assets += "{\"name\":\"" + n + "\",\"browser_download_url\":\"" + github.origin() + "/download/" + n +
                "\",\"size\":1}";
    }
    return "{\"tag_name\":\"" + tag + "\",\"name\":null,\"assets\":[" + assets + "]}";
  }
};

}  // namespace kelvo::install::test
