/*
 * Downloads, verifies and installs a newer release over the program's own executable, and provides
 * the update command and a restart into the new image. apply_update drives the path: it picks the
 * release file (an accepted asset name, or a fixed archive on a plain release server), downloads
 * it with the SHA256SUMS.txt manifest and its signature under a size cap, checks the signature
 * with the build's public key and then the file's digest, unpacks the binary through archive
 * libraries loaded on first use, and checks its ELF header and embedded version stamp. Under a
 * lock on the executable's directory it compares the installed stamp, then replaces the file
 * atomically through a per-process temporary file. update_command wraps this with the user-facing
 * report and restarts the background service when it answers a ping.
 */
#include "install/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <dirent.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/dispatch.h"
#include "cli/ipc.h"
#include "util/dynamic_library.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::install {

namespace {

// Split into two literals because a hex escape would also swallow the following 'E', which is a
// hex digit.
constexpr std::string_view ELF_MAGIC = "\x7f" "ELF";
// e_ident[EI_CLASS], e_ident[EI_DATA] and e_machine: enough to tell a build for this machine.
constexpr std::size_t ELF_HEADER_PREFIX = 20;
// Owner read, write and execute; group and others read and execute.
constexpr mode_t NEW_EXECUTABLE_MODE = 0755;
// Printed above and below the success message; the assert fixes its length at 196 bytes.
constexpr std::string_view RULE_LINE =
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90\xe2\x95\x90"
    "\xe2\x95\x90\xe2\x95\x90\n";
static_assert(RULE_LINE.size() == 65 * 3 + 1);

// Read back from the installed file by the next updater, so that a slower concurrent
// update cannot put an older release over a newer one.
[[gnu::used]] constexpr char VERSION_STAMP[] = "\x01kelvo-version=1.0.1\x01";
// Searched for in binaries; the version after it runs to the next \x01 byte.
constexpr std::string_view STAMP_PREFIX = "\x01kelvo-version=";
// The embedded stamp must carry cli::CURRENT_VERSION, so what the next updater reads back from
// this file is the version this build reports.
static_assert(std::string_view(VERSION_STAMP).substr(STAMP_PREFIX.size(), cli::CURRENT_VERSION.size()) ==
              cli::CURRENT_VERSION);
// The user agent's text from index 14 on must be the current version.
static_assert(UPDATER_USER_AGENT.substr(14) == cli::CURRENT_VERSION);

// sodium_bin2hex writes lowercase hex, 64 characters plus the terminating NUL, which is why
// manifest digests are lowercased before they are compared with this.
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Splits on any code point util::is_white_space accepts, not only ASCII spaces; runs of them count
// as one gap, so "abc  def " gives "abc" and "def" and never an empty word. The words are views
// into line, which must outlive them.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(line, pos);
    if (util::is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      // start marks the beginning of the current word and is npos between words.
      start = at;
    }
  }
  // Keeps a last word that has no white space after it.
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// Only A to Z change; every other byte, UTF-8 included, is copied unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Needs exactly bytes * 2 hex digits with no separators: a 32-byte key takes 64 characters. A
// wrong length, a non-hex character or a short decode all give the same error.
util::Result<std::vector<unsigned char>> from_hex(std::string_view hex, std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  std::size_t got = 0;
  const char* end = nullptr;
  if (hex.size() != bytes * 2 ||
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &got, &end) != 0 || got != bytes)
    return util::fail("not " + std::to_string(bytes) + " bytes of hexadecimal");
  return out;
}

// The last plain component of an archive path: "dir/kelvo", "./kelvo" and "kelvo/" all give "kelvo".
std::string_view last_component(std::string_view path) {
  // Trailing slashes and "/." are stripped repeatedly, so "a/b/./" becomes "a/b" before the last
  // component is taken.
  while (true) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "." and ".." give an empty view, which never matches a binary name.
  if (last == "." || last == "..") return {};
  return last;
}

// The two names accepted in both tar.gz and zip archives.
bool is_binary_name(std::string_view name) { return name == "kelvo" || name == "kelvo.exe"; }

std::string cap_message(std::string_view what, std::size_t cap) {
  return std::string(what) + " expands to the " + std::to_string(cap) +
         "-byte extraction cap \xe2\x80\x94 refusing possible decompression bomb";
}

// The archive libraries (and the compression libraries they pull in) are loaded when an
// update first unpacks a release, not at every start of the program.
constexpr const char* LIBARCHIVE_NAME = "libarchive.so.13";
constexpr const char* LIBZIP_NAME = "libzip.so.4";

using util::resolve_symbol;

// Pointers to the libarchive calls extract_tar_gz makes, resolved from the shared library;
// decltype keeps each pointer's type equal to the header's declaration.
struct ArchiveLibrary {
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_open_memory) archive_read_open_memory = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_read_data_skip) archive_read_data_skip = nullptr;
  decltype(&::archive_read_data) archive_read_data = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

// Never destroyed, like the library it points into.
const ArchiveLibrary& archive_library() {
  // The lambda runs once, on the first call; later calls get the same result, a failure included,
  // with no retry.
  static const ArchiveLibrary& loaded = *new ArchiveLibrary([] {
    ArchiveLibrary l;
    void* lib = util::open_library(LIBARCHIVE_NAME, "archive", l.error);
    // The && chain stops at the first missing symbol and leaves the rest null, which is why
    // callers check error before making any call.
    const bool all = lib && resolve_symbol(lib, "archive_read_new", l.archive_read_new) &&
                     resolve_symbol(lib, "archive_read_support_filter_gzip", l.archive_read_support_filter_gzip) &&
                     resolve_symbol(lib, "archive_read_support_format_tar", l.archive_read_support_format_tar) &&
                     resolve_symbol(lib, "archive_read_free", l.archive_read_free) &&
                     resolve_symbol(lib, "archive_read_open_memory", l.archive_read_open_memory) &&
                     resolve_symbol(lib, "archive_error_string", l.archive_error_string) &&
                     resolve_symbol(lib, "archive_read_next_header", l.archive_read_next_header) &&
                     resolve_symbol(lib, "archive_entry_pathname", l.archive_entry_pathname) &&
                     resolve_symbol(lib, "archive_read_data_skip", l.archive_read_data_skip) &&
                     resolve_symbol(lib, "archive_read_data", l.archive_read_data);
    // When open_library fails it has already filled error; this covers a library that opened but
    // lacks a symbol.
    if (lib && !all) l.error = std::string("the archive library could not be loaded: ") + LIBARCHIVE_NAME;
    return l;
  }());
  return loaded;
}

// Pointers to the libzip calls extract_zip makes, filled the same way as ArchiveLibrary.
struct ZipLibrary {
  decltype(&::zip_error_init) zip_error_init = nullptr;
  decltype(&::zip_source_buffer_create) zip_source_buffer_create = nullptr;
  decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
  decltype(&::zip_error_fini) zip_error_fini = nullptr;
  decltype(&::zip_open_from_source) zip_open_from_source = nullptr;
  decltype(&::zip_source_free) zip_source_free = nullptr;
  decltype(&::zip_discard) zip_discard = nullptr;
  decltype(&::zip_get_num_entries) zip_get_num_entries = nullptr;
  decltype(&::zip_fopen_index) zip_fopen_index = nullptr;
  decltype(&::zip_strerror) zip_strerror = nullptr;
  decltype(&::zip_get_name) zip_get_name = nullptr;
  decltype(&::zip_fclose) zip_fclose = nullptr;
  decltype(&::zip_fread) zip_fread = nullptr;
  decltype(&::zip_file_strerror) zip_file_strerror = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

// Never destroyed, like the library it points into.
const ZipLibrary& zip_library() {
  // Loaded once on the first call, with the same all-or-nothing symbol check as archive_library.
  static const ZipLibrary& loaded = *new ZipLibrary([] {
    ZipLibrary l;
    void* lib = util::open_library(LIBZIP_NAME, "archive", l.error);
    const bool all = lib && resolve_symbol(lib, "zip_error_init", l.zip_error_init) &&
                     resolve_symbol(lib, "zip_source_buffer_create", l.zip_source_buffer_create) &&
                     resolve_symbol(lib, "zip_error_strerror", l.zip_error_strerror) &&
                     resolve_symbol(lib, "zip_error_fini", l.zip_error_fini) &&
                     resolve_symbol(lib, "zip_open_from_source", l.zip_open_from_source) &&
                     resolve_symbol(lib, "zip_source_free", l.zip_source_free) &&
                     resolve_symbol(lib, "zip_discard", l.zip_discard) &&
                     resolve_symbol(lib, "zip_get_num_entries", l.zip_get_num_entries) &&
                     resolve_symbol(lib, "zip_fopen_index", l.zip_fopen_index) &&
                     resolve_symbol(lib, "zip_strerror", l.zip_strerror) &&
                     resolve_symbol(lib, "zip_get_name", l.zip_get_name) &&
                     resolve_symbol(lib, "zip_fclose", l.zip_fclose) &&
                     resolve_symbol(lib, "zip_fread", l.zip_fread) &&
                     resolve_symbol(lib, "zip_file_strerror", l.zip_file_strerror);
    if (lib && !all) l.error = std::string("the archive library could not be loaded: ") + LIBZIP_NAME;
    return l;
  }());
  return loaded;
}

// Returns the data of the first entry whose last path component is kelvo or kelvo.exe, up to cap
// bytes.
util::Result<std::string> extract_tar_gz(std::string_view bytes, std::size_t cap) {
  const ArchiveLibrary& ar = archive_library();
  if (!ar.error.empty()) return util::fail(ar.error);
  archive* a = ar.archive_read_new();
  ar.archive_read_support_filter_gzip(a);
  ar.archive_read_support_format_tar(a);
  // Frees the archive handle on every return below, successes included.
  struct Closer {
    archive* a;
    ~Closer() { archive_library().archive_read_free(a); }
  } closer{a};
  if (ar.archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return util::fail(std::string("invalid tar.gz entry: ") + (ar.archive_error_string(a) ? ar.archive_error_string(a) : "unreadable"));
  archive_entry* entry = nullptr;
  while (true) {
    const int r = ar.archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return util::fail("archive does not contain the kelvo binary");
    // ARCHIVE_WARN is tolerated; only worse codes end the extraction.
    if (r < ARCHIVE_WARN)
      return util::fail(std::string("invalid tar.gz entry: ") + (ar.archive_error_string(a) ? ar.archive_error_string(a) : "unreadable"));
    const char* path = ar.archive_entry_pathname(entry);
    // Matching by last component accepts "dist/kelvo" or "./kelvo"; any other entry's data is
    // skipped so the next header can be read.
    if (path && is_binary_name(last_component(path))) break;
    if (ar.archive_read_data_skip(a) < ARCHIVE_WARN)
      return util::fail(std::string("invalid tar.gz entry: ") + (ar.archive_error_string(a) ? ar.archive_error_string(a) : "unreadable"));
  }
  std::string out;
  char buf[65536];
  // The cap is checked before each read, so an entry of cap bytes or more fails, and the last read
  // may carry out up to one 64 KiB buffer past cap before it is refused.
  while (out.size() < cap) {
    const la_ssize_t n = ar.archive_read_data(a, buf, sizeof buf);
    if (n < 0)
      return util::fail(std::string("failed to read binary from archive: ") +
                        (ar.archive_error_string(a) ? ar.archive_error_string(a) : "unreadable"));
    // A zero-byte read marks the end of the entry's data.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return util::fail(cap_message("archive entry", cap));
}

// Returns the data of the first zip entry named kelvo or kelvo.exe after its last '/', with the
// same cap rule as extract_tar_gz.
util::Result<std::string> extract_zip(std::string_view bytes, std::size_t cap) {
  const ZipLibrary& zp = zip_library();
  if (!zp.error.empty()) return util::fail(zp.error);
  zip_error_t error;
  zp.zip_error_init(&error);
  zip_source_t* source = zp.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string why = zp.zip_error_strerror(&error);
    zp.zip_error_fini(&error);
    return util::fail("invalid zip archive: " + why);
  }
  // Under libzip's rule the archive owns source once it opens; only on failure must the source be
  // freed here.
  zip_t* za = zp.zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za) {
    std::string why = zp.zip_error_strerror(&error);
    zp.zip_error_fini(&error);
    zp.zip_source_free(source);
    return util::fail("invalid zip archive: " + why);
  }
  zp.zip_error_fini(&error);
  // Discards the read-only archive on every later return, without writing anything.
  struct Closer {
    zip_t* za;
    ~Closer() { zip_library().zip_discard(za); }
  } closer{za};
  const zip_int64_t count = zp.zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Every entry is opened in turn: one that cannot be opened ends the search.
    zip_file_t* file = zp.zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!file) return util::fail(std::string("invalid zip entry: ") + zp.zip_strerror(za));
    // The raw name bytes are taken as they stand; only the text after the last '/' is compared,
    // with no "." or trailing-slash handling.
    const char* raw = zp.zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string_view name = raw ? raw : "";
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    if (!is_binary_name(name)) {
      zp.zip_fclose(file);
      continue;
    }
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
      const zip_int64_t n = zp.zip_fread(file, buf, sizeof buf);
      if (n < 0) {
        std::string why = zp.zip_file_strerror(file);
        zp.zip_fclose(file);
        return util::fail("failed to read binary from archive: " + why);
      }
      if (n == 0) {
        zp.zip_fclose(file);
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The file is closed before the cap failure is returned.
    zp.zip_fclose(file);
    return util::fail(cap_message("zip entry", cap));
  }
  return util::fail("zip archive does not contain the kelvo binary");
}

// The ELF header prefix of the running program.
const std::string& own_elf_prefix() {
  // Read once; when /proc/self/exe cannot be read the prefix stays empty and check_executable
  // refuses every payload.
  static const std::string prefix = [] {
    auto bytes = util::read_file("/proc/self/exe");
    return bytes ? bytes->substr(0, ELF_HEADER_PREFIX) : std::string();
  }();
  return prefix;
}

// Holds an exclusive lock on a directory while one updater checks and replaces a file in it.
class DirectoryLock {
 public:
  // flock is retried while a signal interrupts it; the lock is released when the descriptor closes
  // in the destructor. O_CLOEXEC keeps executed programs from inheriting the lock.
  explicit DirectoryLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

// Shown when a release lacks its manifest or signature, so the user can update by hand.
std::string manual_update_address(const ReleaseSource& source) {
  return source.web_base + "/" + source.repository + "/releases";
}

}  // namespace

util::Result<std::string> download_release_file(const ReleaseSource& source, const std::string& url,
                                                std::string_view user_agent, std::chrono::seconds time_limit,
                                                std::size_t cap) {
  // One byte under the cap is the largest body accepted.
  UpdaterReply r = updater_get(source, url, user_agent, time_limit, cap - 1);
  // A status of 400 or above fails first; a zero status without too_long counts as a failed
  // request.
  if (r.status >= 400 || (r.status == 0 && !r.too_long)) return util::fail("Failed to download " + url + ": " + r.error);
  if (r.too_long)
    return util::fail("Downloaded release file exceeds the " + std::to_string(cap) + "-byte safety cap.");
  // An error left after a success status still fails the download.
  if (r.read_failed || !r.error.empty()) return util::fail("Failed to read " + url + ": " + r.error);
  if (r.body.empty()) return util::fail("Downloaded release file is empty: " + url);
  return std::move(r.body);
}

// Decodes the manifest lossily and reads each line, split at '\n' with a trailing '\r' dropped, as
// a digest word and a name word; further words are ignored. A line such as "ABCD...  kelvo.zip"
// matches file_name "kelvo.zip" only on an exact name, and its digest is lowercased before
// comparison.
util::Status verify_manifest(std::string_view manifest, std::string_view file_name, std::string_view file_bytes) {
  const std::string text = util::lossy_utf8(manifest);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = split_white_space(line);
    if (words.size() < 2 || words[1] != file_name) continue;
    // The first line that names the file decides.
    if (lower_ascii(words[0]) != hex_sha256(file_bytes))
      return util::fail("SHA-256 checksum mismatch \xe2\x80\x94 downloaded file does not match the release manifest");
    return {};
  }
  return util::fail("SHA256SUMS.txt has no entry for " + std::string(file_name));
}

// The build's key must decode to crypto_sign_PUBLICKEYBYTES and is reported apart from a bad
// signature. The signature text is trimmed and must decode to crypto_sign_BYTES; it is checked
// over the raw manifest bytes, so a change to any byte fails.
util::Status verify_manifest_signature(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key) {
  constexpr std::string_view REFUSED =
      "SHA256SUMS.txt.sig is not a valid signature of the manifest by this build's release key \xe2\x80\x94 "
      "refusing to install an unverified binary.";
  auto key = from_hex(public_key, crypto_sign_PUBLICKEYBYTES);
  if (!key) return util::fail("this build's release key is " + key.error());
  const std::string sig_text = util::lossy_utf8(signature);
  auto sig = from_hex(util::trim_white_space(sig_text), crypto_sign_BYTES);
  if (!sig) return util::fail(std::string(REFUSED));
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key->data()) != 0)
    return util::fail(std::string(REFUSED));
  return {};
}

// Chosen by the file name's suffix; any other name is taken to be the bare binary and returned as
// downloaded.
util::Result<std::string> extract_binary(std::string_view file_name, std::string_view bytes, std::size_t cap) {
  if (file_name.ends_with(".tar.gz")) return extract_tar_gz(bytes, cap);
  if (file_name.ends_with(".zip")) return extract_zip(bytes, cap);
  return std::string(bytes);
}

// A payload must start with the ELF magic and, within its first 20 bytes, match the running
// program's class, byte order and machine.
util::Status check_executable(std::string_view bytes) {
  if (bytes.size() < 4 || !bytes.starts_with(ELF_MAGIC))
    return util::fail("Extracted payload does not look like an executable \xe2\x80\x94 aborting update.");
  const std::string& own = own_elf_prefix();
  // Class (4), byte order (5) and machine (18, 19) must be the running program's.
  if (bytes.size() < ELF_HEADER_PREFIX || own.size() < ELF_HEADER_PREFIX || bytes[4] != own[4] || bytes[5] != own[5] ||
      bytes[18] != own[18] || bytes[19] != own[19])
    return util::fail("Extracted payload is not an executable for this machine \xe2\x80\x94 aborting update.");
  return {};
}

// Removes leftover ".kelvo_update_<pid>.tmp" files in dir whose writer process no longer exists,
// and returns how many it removed; an unreadable directory gives 0.
std::size_t remove_dead_update_files(const std::string& dir) {
  constexpr std::string_view PREFIX = ".kelvo_update_", SUFFIX = ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // At least one character must sit between the prefix and the suffix.
    if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX) || name.size() <= PREFIX.size() + SUFFIX.size()) continue;
    const std::string_view digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
    // At most nine digits, so std::stol cannot overflow and the value fits pid_t.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    // The writer's process id is in the name: a file whose writer is gone was left by a
    // killed update (a live one, ours included, keeps its file).
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    dead.emplace_back(name);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const auto& name : dead) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow a symlink; only regular files owned by the effective user are
    // unlinked, and a failed unlink is not counted.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  return removed;
}

util::Status replace_executable(const std::string& path, std::string_view bytes, util::FileSystem* fs) {
  (void)remove_dead_update_files(util::parent_dir(path));
  // The temporary name carries this process's id, so concurrent updaters never share a file and
  // the cleanup can tell whether its writer still lives.
  const std::string temp = util::parent_dir(path) + "/.kelvo_update_" + std::to_string(::getpid()) + ".tmp";
  util::AtomicWriteOptions options;
  options.mode = NEW_EXECUTABLE_MODE;
  options.temp_path = temp;
  options.fs = fs;
  auto w = util::write_atomically(path, bytes, options);
  if (w) return {};
  const util::WriteError& e = w.error();
  // Each failed step gets its own message; a failure up to and including Rename leaves the old
  // executable in place.
  switch (e.step) {
    case util::WriteStep::Open:
    case util::WriteStep::Write:
    case util::WriteStep::Fsync:
      return util::fail("Failed to write temporary binary at " + temp + ": " + std::strerror(e.err));
    case util::WriteStep::Rename:
      return util::fail(std::string("Atomic rename failed: ") + std::strerror(e.err) +
                        ". You may need elevated permissions (sudo).");
    case util::WriteStep::DirFsync:
      return util::fail("The new executable is in place at " + path + ", but its folder could not be synced (" +
                        std::strerror(e.err) + "); a crash now could bring the old one back.");
  }
  // Reached only if the step holds a value outside the cases listed.
  return util::fail("Failed to write " + path);
}

// Linux reports an executable whose file was replaced or removed with " (deleted)" after its path;
// dropping it gives the path where the new file lives.
std::string without_deleted_suffix(std::string link) {
  constexpr std::string_view DELETED = " (deleted)";
  if (link.ends_with(DELETED)) link.resize(link.size() - DELETED.size());
  return link;
}

util::Result<std::string> running_executable() {
  auto exe = current_executable();
  if (!exe) return exe;
  return without_deleted_suffix(std::move(*exe));
}

// Empty when the file cannot be read or carries no stamp.
std::optional<std::string> installed_version(const std::string& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::nullopt;
  return version_stamp(*bytes);
}

// Scans every occurrence of the prefix and takes the digits and dots after it, only if a \x01
// closes them: "...=2.3.4\x01" gives "2.3.4", while "...=2.3.4x" or an empty version is skipped
// and the search goes on.
std::optional<std::string> version_stamp(std::string_view all) {
  for (std::size_t at = all.find(STAMP_PREFIX); at != std::string_view::npos; at = all.find(STAMP_PREFIX, at + 1)) {
    const std::size_t start = at + STAMP_PREFIX.size();
    std::size_t end = start;
    while (end < all.size() && ((all[end] >= '0' && all[end] <= '9') || all[end] == '.')) ++end;
    if (end > start && end < all.size() && all[end] == '\x01') return std::string(all.substr(start, end - start));
  }
  return std::nullopt;
}

util::Result<UpdateApplied> apply_update(const ReleaseSource& source, const Console& console,
                                         std::optional<std::string> executable) {
  // Without a path given, the running executable is the one replaced.
  if (!executable) {
    auto exe = running_executable();
    if (!exe) return util::fail("Cannot locate current executable: " + exe.error());
    executable = std::move(*exe);
  }
  auto release = fetch_latest_release(source, UPDATER_USER_AGENT);
  if (!release) return std::unexpected(release.error());

  std::string file_name, file_url;
  std::optional<std::string> manifest_url, signature_url;
  // Without an asset list, the release server's fixed layout under releases/<tag>/ is used.
  if (!release->assets) {
    const std::string base = source.server + "/releases/" + release->tag + "/";
    file_name = RELEASE_SERVER_ARCHIVE;
    file_url = base + file_name;
    manifest_url = base + std::string(MANIFEST_NAME);
    signature_url = base + std::string(MANIFEST_SIGNATURE_NAME);
  } else {
    // The first asset, in the release's order, whose name is accepted is the one installed.
    for (const auto& a : *release->assets) {
      bool accepted = false;
      for (auto n : ACCEPTED_ASSET_NAMES) accepted = accepted || a.name == n;
      if (accepted) {
        file_name = a.name;
        file_url = a.browser_download_url;
        break;
      }
    }
    if (file_name.empty()) return util::fail("No release binary found for " + std::string(RELEASE_BASE_NAME) + " in the release.");
    for (const auto& a : *release->assets) {
      // The first asset of each name is kept.
      if (!manifest_url && a.name == MANIFEST_NAME) manifest_url = a.browser_download_url;
      if (!signature_url && a.name == MANIFEST_SIGNATURE_NAME) signature_url = a.browser_download_url;
    }
  }

  console.print("Downloading " + file_name + "...\n");
  auto file = download_release_file(source, file_url, UPDATER_USER_AGENT, RELEASE_FILE_TIMEOUT, DOWNLOAD_SAFETY_CAP);
  if (!file) return std::unexpected(file.error());
  // The binary is downloaded before the manifest's presence is checked; a missing manifest or
  // signature still stops before anything is written.
  if (!manifest_url)
    return util::fail("Release does not publish a SHA256SUMS.txt checksum manifest \xe2\x80\x94 refusing to install an "
                      "unverified binary. Please update manually from " +
                      manual_update_address(source));
  auto manifest = download_release_file(source, *manifest_url, UPDATER_USER_AGENT, MANIFEST_TIMEOUT, DOWNLOAD_SAFETY_CAP);
  if (!manifest) return std::unexpected(manifest.error());
  if (!signature_url)
    return util::fail("Release does not publish a SHA256SUMS.txt.sig signature \xe2\x80\x94 refusing to install an "
                      "unverified binary. Please update manually from " +
                      manual_update_address(source));
  auto signature = download_release_file(source, *signature_url, UPDATER_USER_AGENT, MANIFEST_TIMEOUT, DOWNLOAD_SAFETY_CAP);
  if (!signature) return std::unexpected(signature.error());
  // The signature is checked before the manifest is used, so a digest is only believed once the
  // manifest is proven signed.
  if (auto s = verify_manifest_signature(*manifest, *signature, source.public_key); !s) return std::unexpected(s.error());
  if (auto v = verify_manifest(*manifest, file_name, *file); !v) return std::unexpected(v.error());
  console.print("SHA-256 checksum verified against the release manifest.\n");

  auto binary = extract_binary(file_name, *file, EXTRACTION_CAP);
  if (!binary) return std::unexpected(binary.error());
  if (auto e = check_executable(*binary); !e) return std::unexpected(e.error());
  // The signature covers names and digests, not which release they belong to: an old
  // signed release served under a newer tag must not pass for it.
  const auto stamped = version_stamp(*binary);
  if (!stamped)
    return util::fail("The executable in the release " + release->tag +
                      " carries no Kelvo version \xe2\x80\x94 refusing to install it.");
  // The stamp must parse and equal the version the release is published under.
  if (parse_version(*stamped) != parse_version(release->version) || parse_version(*stamped).empty())
    return util::fail("The release published as " + release->tag + " contains Kelvo v" + *stamped +
                      " \xe2\x80\x94 refusing to install it.");
  // Only a strictly newer version than the running build is installed.
  if (parse_version(*stamped) <= parse_version(cli::CURRENT_VERSION))
    return util::fail("The release " + release->tag + " is not newer than this Kelvo (v" +
                      std::string(cli::CURRENT_VERSION) + ") \xe2\x80\x94 refusing to install it.");

  // Check and replace under one lock: a concurrent updater may have installed a newer release.
  DirectoryLock lock(util::parent_dir(*executable));
  // An unreadable or unstamped installed file is simply replaced.
  if (const auto installed = installed_version(*executable)) {
    const auto have = parse_version(*installed), want = parse_version(release->version);
    if (have > want)
      return util::fail("Kelvo v" + *installed + " was installed meanwhile \xe2\x80\x94 not replacing it with v" +
                        release->version + ".");
    if (have == want) {
      console.print("Kelvo v" + release->version + " is already installed at " + *executable + ".\n");
      return UpdateApplied::AlreadyInstalled;
    }
  }
  console.print("Applying atomic executable update to: " + *executable + "\n");
  if (auto r = replace_executable(*executable, *binary); !r) return std::unexpected(r.error());
  return UpdateApplied::Replaced;
}

// Re-executes the current executable path with the process's original arguments; on success this
// function does not return.
void restart_updated_executable(const Console& console) {
  auto exe = running_executable();
  auto cmdline = util::read_file("/proc/self/cmdline");
  if (!exe || !cmdline) {
    console.error("[daemon] cannot restart the updated executable: " + (exe ? cmdline.error() : exe.error()) + "\n");
    return;
  }
  std::vector<std::string> args;
  // Arguments are NUL-separated; the trailing NUL yields no empty argument, so "kelvo\0daemon\0"
  // gives two.
  for (std::size_t start = 0; start < cmdline->size();) {
    const auto nul = cmdline->find('\0', start);
    args.push_back(cmdline->substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    start = nul == std::string::npos ? cmdline->size() : nul + 1;
  }
  std::vector<char*> argv;
  // argv points into args, which stays alive until execv copies it.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The daemon blocked its stop signals for its signal reader; the new image starts clean.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  // Output still in stdio buffers would be lost once the process image is replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(exe->c_str(), argv.data());
  // execv returns only when it fails, with errno set.
  console.error("[daemon] cannot restart the updated executable: " + std::string(std::strerror(errno)) + "\n");
}

// Reports whether a newer release exists and, unless check_only, installs it and restarts a
// running service.
util::Status update_command(bool check_only, const ReleaseSource& source, const ServiceTools& tools,
                            const Console& console) {
  if (!is_configured(source)) return util::fail(std::string(NOT_CONFIGURED));
  console.error("Checking for latest Kelvo release...\n");
  // An empty optional here means nothing newer is published.
  auto newer = check_for_update(source);
  if (!newer) return std::unexpected(newer.error());
  const std::string current(cli::CURRENT_VERSION);
  if (!*newer) {
    console.print("\xe2\x9c\x93 Kelvo is up to date (v" + current + ").\n");
    return {};
  }
  console.print("Found new version: v" + **newer + " (installed: v" + current + ")\n");
  if (check_only) {
    console.print("Run `kelvo update` to upgrade in seconds.\n");
    return {};
  }
  auto applied = apply_update(source, console);
  if (!applied) return std::unexpected(applied.error());
  // Another updater was first: it reports its own success and restarts the service.
  if (*applied == UpdateApplied::AlreadyInstalled) return {};
  console.print("\n");
  console.print(RULE_LINE);
  console.print("\xe2\x9c\x93 Successfully updated Kelvo to v" + **newer + "!\n");
  console.print("\xe2\x9c\x93 Your local database (~/.kelvo/kelvo.db) remains 100% intact.\n");
  console.print(RULE_LINE);
  // The service is restarted only if it answers the IPC ping; the results of stop and start are
  // ignored.
  if (cli::ipc_request(cli::IpcPing{})) {
    console.print("Note: Restarting background service...\n");
    (void)service_stop(tools, console);
    (void)service_start(tools, console);
  }
  return {};
}

}  // namespace kelvo::install
