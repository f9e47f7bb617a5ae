#pragma once
// Installing a newer release over the running executable, and `kelvo update [--check]`.
// A release file is installed only when the checksum manifest confirms its digest and
// the manifest carries a valid Ed25519 signature by this build's release key: the
// manifest comes from the same server as the file, so its digest alone proves nothing
// against a compromised server.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "install/console.h"
#include "install/release.h"
#include "install/service.h"
#include "util/file_system.h"
#include "util/result.h"

namespace kelvo::install {

inline constexpr std::string_view RELEASE_BASE_NAME = "kelvo-linux-x64";
inline constexpr std::string_view RELEASE_SERVER_ARCHIVE = "kelvo-linux-x64.tar.gz";
inline constexpr std::string_view ACCEPTED_ASSET_NAMES[] = {"kelvo-linux-x64", "kelvo-linux-x64.tar.gz",
                                                             "kelvo-linux-x64.zip", "kelvo-linux-x64.exe"};
inline constexpr std::string_view MANIFEST_NAME = "SHA256SUMS.txt";
inline constexpr std::string_view MANIFEST_SIGNATURE_NAME = "SHA256SUMS.txt.sig";
inline constexpr std::chrono::seconds RELEASE_FILE_TIMEOUT{120};
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{60};
// A download that reaches this size is refused.
inline constexpr std::size_t DOWNLOAD_SAFETY_CAP = 100'000'000;
// An archive entry whose data reaches this size is refused (a decompression bomb).
inline constexpr std::size_t EXTRACTION_CAP = 268'435'456;

// The file's bytes, or a message naming the address and what went wrong; a body that
// reaches `cap` bytes is refused (the updater passes DOWNLOAD_SAFETY_CAP).
util::Result<std::string> download_release_file(const ReleaseSource& source, const std::string& url,
                                                std::string_view user_agent, std::chrono::seconds time_limit,
                                                std::size_t cap);

// The first manifest line naming `file_name` must carry the file's SHA-256.
util::Status verify_manifest(std::string_view manifest, std::string_view file_name, std::string_view file_bytes);

// `signature`: the 64-byte Ed25519 signature of the manifest's bytes in hexadecimal
// (white space around it allowed); `public_key`: 64 hexadecimal digits.
util::Status verify_manifest_signature(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key);

// The executable out of a ".tar.gz" or ".zip" release file; any other name: the bytes.
// An entry that expands to `cap` bytes is refused (the updater passes EXTRACTION_CAP).
util::Result<std::string> extract_binary(std::string_view file_name, std::string_view bytes, std::size_t cap);

// An ELF file of the running program's class, byte order and machine.
util::Status check_executable(std::string_view bytes);

// Writes the bytes beside `path` (".kelvo_update_<pid>.tmp", O_EXCL|O_NOFOLLOW, 0755,
// fsynced) and renames it over `path`, then fsyncs the directory; the temporary file is
// removed on every failure.
// Before it writes, removes what killed updates left in that folder (see below).
util::Status replace_executable(const std::string& path, std::string_view bytes, util::FileSystem* fs = nullptr);

// Removes from dir the ".kelvo_update_<pid>.tmp" regular files of this user whose
// process no longer exists; nothing else. The number removed.
std::size_t remove_dead_update_files(const std::string& dir);

// The target of /proc/self/exe without the " (deleted)" that follows a replaced file.
util::Result<std::string> running_executable();
std::string without_deleted_suffix(std::string link);

// The version stamped into a Kelvo executable file; nothing when it carries none.
std::optional<std::string> installed_version(const std::string& path);
std::optional<std::string> version_stamp(std::string_view executable_bytes);

// Installs the newest release over `executable` (the running one when not given). The
// release's executable must carry the version of its tag, newer than this program's.
enum class UpdateApplied { Replaced, AlreadyInstalled };
util::Result<UpdateApplied> apply_update(const ReleaseSource& source, const Console& console = {},
                                         std::optional<std::string> executable = std::nullopt);

// Replaces this process with the executable now installed at its path, with the same
// arguments (after an automatic update); returns only when that fails, after a line.
void restart_updated_executable(const Console& console = {});

// `kelvo update [--check]`.
util::Status update_command(bool check_only, const ReleaseSource& source, const ServiceTools& tools = {},
                            const Console& console = {});

}  // namespace kelvo::install
