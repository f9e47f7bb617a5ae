#pragma once
// Which release of Kelvo is the newest: the project's release server first
// (`/releases/latest.txt`), then the GitHub REST API's latest release. Every failure
// is one message text. Where to look is a build setting; a build without one has no
// release source and never updates itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/result.h"

namespace kelvo::install {

inline constexpr std::string_view UPDATER_USER_AGENT = "kelvo-updater/1.0.1";
// The body of latest.txt, and GitHub's release document, may be at most this long.
inline constexpr std::size_t RELEASE_DOCUMENT_CAP = 10 * 1024 * 1024;
inline constexpr std::size_t LATEST_TXT_CAP = RELEASE_DOCUMENT_CAP;
inline constexpr std::chrono::seconds RELEASE_LOOKUP_TIMEOUT{15};
// Redirects an updater request follows; each must stay on https.
inline constexpr int UPDATER_MAX_REDIRECTS = 5;

// Where releases come from, and the Ed25519 key (64 hex digits) that signs them.
struct ReleaseSource {
  std::string server;      // "https://host", no trailing slash
  std::string repository;  // "owner/name"
  std::string api_base;    // the GitHub REST API
  std::string web_base;    // the GitHub web site, for the manual-update address
  std::string public_key;
  // Tests only: plain http is allowed for loopback addresses.
  bool loopback_seam = false;
};

// The build's settings, or the test seam: KELVO_RELEASE_SERVER and KELVO_GITHUB_API_BASE
// are honoured only as loopback http origins, and only with one of them in effect are
// KELVO_RELEASE_REPOSITORY and KELVO_RELEASE_PUBLIC_KEY read. The seam exists only for a
// build without a configured release source: a configured build ignores all of them.
ReleaseSource release_source();
// The same from given build settings (the tests stand in a configured build).
ReleaseSource release_source_for(const ReleaseSource& built_in);

// A release key and at least one place to look.
bool is_configured(const ReleaseSource& source);

inline constexpr std::string_view NOT_CONFIGURED =
    "this build has no release source configured, so it cannot update itself; install a newer Kelvo the way "
    "this one was installed";

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
};

struct LatestRelease {
  std::string tag;
  std::string version;
  std::optional<std::vector<ReleaseAsset>> assets;  // only from GitHub
};

// The GitHub latest-release document, read strictly (duplicate members refused).
util::Result<LatestRelease> parse_github_release(std::string_view body);

util::Result<LatestRelease> fetch_latest_release(const ReleaseSource& source, std::string_view user_agent);

// The newer version (without "v"), nothing when the newest is not newer than ours.
util::Result<std::optional<std::string>> check_for_update(const ReleaseSource& source);

// Every "."-separated segment up to its first "-", read as an unsigned decimal (an
// optional "+"); segments that do not read are dropped.
std::vector<std::uint64_t> parse_version(std::string_view text);

// One updater GET: follows up to UPDATER_MAX_REDIRECTS redirects, each checked to be
// https (or loopback http under the test seam), within one overall time limit.
struct UpdaterReply {
  long status = 0;   // 0: no reply
  std::string body;
  bool too_long = false;     // the body passed `cap`
  bool read_failed = false;  // the reply began but its body could not be read
  std::string error;         // the client's description of a failure
};
UpdaterReply updater_get(const ReleaseSource& source, const std::string& url, std::string_view user_agent,
                         std::chrono::seconds time_limit, std::size_t cap,
                         const std::vector<std::string>& headers = {});

}  // namespace kelvo::install
