/*
 * Works out whether a newer release exists. release_source resolves the build settings, or the
 * loopback test seam from the environment for an unconfigured build only. fetch_latest_release
 * first tries the release server's latest.txt and then GitHub's latest-release document, both
 * through updater_get. That function follows redirects within one deadline and enforces https, or
 * seam loopback http, on every hop. parse_github_release reads the document strictly through
 * known_members, required_text and optional_text, and check_for_update compares parse_version
 * results.
 */
#include "install/release.h"

#include <map>

#include "cli/dispatch.h"
#include "install/release_config.h"
#include "util/env.h"
#include "util/json.h"
#include "util/text.h"

namespace kelvo::install {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Each hop connects within the smaller of this and the time left overall.
constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

bool is_loopback_http_url(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  const auto slash = url.find('/', 7);
  return http::is_loopback_http_origin(url.substr(0, slash));
}

// https everywhere; plain http only to loopback under the test seam.
bool address_allowed(const ReleaseSource& source, std::string_view url) {
  return url.starts_with("https://") || (source.loopback_seam && is_loopback_http_url(url));
}

// "v" followed by dot-separated runs of ASCII digits.
bool is_release_tag(std::string_view tag) {
  // A lone "v" is rejected. Examples: "v1.2.3" passes, while "v1..2", "v1.2." and "v1.2-rc" fail
  // on an empty or non-digit segment.
  if (tag.size() < 2 || tag.front() != 'v') return false;
  std::string_view rest = tag.substr(1);
  std::size_t start = 0;
  while (true) {
    const auto dot = rest.find('.', start);
    const std::string_view segment = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) return false;
    for (char c : segment)
      if (c < '0' || c > '9') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Strips every leading "v", so "vv1.0" becomes "1.0".
std::string strip_leading_v(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

// Members of one object by name, refusing a known member that occurs twice.
util::Result<std::map<std::string, const util::JsonValue*>> known_members(const util::JsonValue& object,
                                                                         std::initializer_list<std::string_view> known,
                                                                         std::string_view type) {
  // Only the listed names are collected. Unknown members are skipped even when repeated, and a
  // repeated known name fails.
  if (object.kind != util::JsonValue::Kind::Object) return util::fail("invalid type: expected " + std::string(type));
  std::map<std::string, const util::JsonValue*> out;
  for (const auto& [name, value] : object.members) {
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == name;
    if (!is_known) continue;
    if (out.count(name)) return util::fail("duplicate field `" + name + "` in " + std::string(type));
    out[name] = &value;
  }
  return out;
}

util::Result<std::string> required_text(const std::map<std::string, const util::JsonValue*>& m, const std::string& name,
                                        std::string_view type) {
  auto it = m.find(name);
  if (it == m.end()) return util::fail("missing field `" + name + "` in " + std::string(type));
  if (it->second->kind != util::JsonValue::Kind::String)
    return util::fail("invalid type for `" + name + "`: expected a string in " + std::string(type));
  return it->second->text;
}

util::Status optional_text(const std::map<std::string, const util::JsonValue*>& m, const std::string& name,
                           std::string_view type) {
  // Absent, null and string all pass. Nothing is returned because callers only validate these
  // fields.
  auto it = m.find(name);
  if (it == m.end() || it->second->kind == util::JsonValue::Kind::Null || it->second->kind == util::JsonValue::Kind::String)
    return {};
  return util::fail("invalid type for `" + name + "`: expected a string or null in " + std::string(type));
}

// An asset needs string `name` and `browser_download_url` fields, plus a `size` of
// unsigned-integer kind. Any other kind of size fails.
util::Result<ReleaseAsset> read_asset(const util::JsonValue& v) {
  constexpr std::string_view TYPE = "struct ReleaseAsset";
  auto m = known_members(v, {"name", "browser_download_url", "size"}, TYPE);
  if (!m) return std::unexpected(m.error());
  ReleaseAsset a;
  auto name = required_text(*m, "name", TYPE);
  if (!name) return std::unexpected(name.error());
  auto url = required_text(*m, "browser_download_url", TYPE);
  if (!url) return std::unexpected(url.error());
  auto size = m->find("size");
  if (size == m->end()) return util::fail("missing field `size` in struct ReleaseAsset");
  if (size->second->kind != util::JsonValue::Kind::Uint)
    return util::fail("invalid type for `size`: expected an unsigned 64-bit integer in struct ReleaseAsset");
  a.name = std::move(*name);
  a.browser_download_url = std::move(*url);
  a.size = size->second->uint_value;
  return a;
}

}  // namespace

// The compiled-in settings, with the seam flag off.
ReleaseSource release_source() {
  return release_source_for({build_settings::RELEASE_SERVER, build_settings::RELEASE_REPOSITORY,
                             build_settings::GITHUB_API_BASE, build_settings::GITHUB_WEB_BASE,
                             build_settings::RELEASE_PUBLIC_KEY, false});
}

ReleaseSource release_source_for(const ReleaseSource& built_in) {
  ReleaseSource s = built_in;
  // A build given any release setting never lets the environment speak for its releases.
  if (!built_in.server.empty() || !built_in.api_base.empty() || !built_in.public_key.empty()) return s;
  const auto server = util::env_utf8("KELVO_RELEASE_SERVER");
  const auto api = util::env_utf8("KELVO_GITHUB_API_BASE");
  // A variable counts only as a loopback http origin. If neither qualifies, the built-in (empty)
  // settings are returned.
  const bool server_seam = server && http::is_loopback_http_origin(*server);
  const bool api_seam = api && http::is_loopback_http_origin(*api);
  if (!server_seam && !api_seam) return s;
  // Under the seam nothing but loopback is asked, and the test's own key counts.
  s.loopback_seam = true;
  // A variable that failed the loopback check is cleared rather than used.
  s.server = server_seam ? *server : "";
  s.api_base = api_seam ? *api : "";
  // These three are read as given, with no loopback check.
  s.repository = util::env_utf8("KELVO_RELEASE_REPOSITORY").value_or("");
  s.web_base = util::env_utf8("KELVO_GITHUB_WEB_BASE").value_or("");
  s.public_key = util::env_utf8("KELVO_RELEASE_PUBLIC_KEY").value_or("");
  return s;
}

bool is_configured(const ReleaseSource& source) {
  // Needs the key, plus either a server or both an API base and a repository.
  return !source.public_key.empty() && (!source.server.empty() || (!source.api_base.empty() && !source.repository.empty()));
}

UpdaterReply updater_get(const ReleaseSource& source, const std::string& url, std::string_view user_agent,
                         std::chrono::seconds time_limit, std::size_t cap, const std::vector<std::string>& headers) {
  // One deadline covers every hop, not each one separately.
  const auto deadline = SteadyClock::now() + time_limit;
  std::string current = url;
  // Hop 0 is the original request, and a redirect seen on hop 5 fails. So at most
  // UPDATER_MAX_REDIRECTS redirects are followed.
  for (int hop = 0;; ++hop) {
    UpdaterReply out;
    // Checked on every hop, so a redirect cannot move the request to plain http.
    if (!address_allowed(source, current)) {
      out.error = "refusing a non-https address: " + current;
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Once the time is used up, the message names the whole limit.
    if (left.count() <= 0) {
      out.error = "Operation timed out after " + std::to_string(time_limit.count()) + " seconds";
      return out;
    }
    http::HttpRequest request;
    request.url = current;
    // Plain http is allowed only for loopback under the seam. The proxy is then switched off, so
    // that request goes straight to loopback.
    request.allow_plain_http = source.loopback_seam && is_loopback_http_url(current);
    // Nothing secret is sent, and every file is checked against the signed manifest.
    request.use_environment_proxy = !request.allow_plain_http;
    request.headers = headers;
    request.user_agent = std::string(user_agent);
    request.total_timeout = left;
    request.connect_timeout = std::min<std::chrono::milliseconds>(CONNECT_TIMEOUT, left);
    http::CappedBody body;
    auto keep = http::capped_body_sink(body, cap);
    const http::HttpResult r = http::http_transfer(request, [&](long status, std::string_view data) {
      if (status >= 300) return true;  // a redirect's or an error's own body is not the document
      return keep(status, data);
    });
    // A redirect is followed only when the transfer succeeded, the status is 3xx and a target is
    // given. A 3xx without a target falls through with an empty body.
    if (r.curl_code == 0 && r.status >= 300 && r.status < 400 && !r.redirect_url.empty()) {
      if (hop == UPDATER_MAX_REDIRECTS) {
        out.error = "more than " + std::to_string(UPDATER_MAX_REDIRECTS) + " redirects";
        return out;
      }
      current = r.redirect_url;
      continue;
    }
    out.status = r.status;
    if (r.status >= 400) {
      out.error = "HTTP status " + std::to_string(r.status);
      return out;
    }
    // An oversized body returns with whatever the capped sink kept and no error text, so callers
    // must test too_long before the status.
    out.too_long = body.too_long;
    out.body = std::move(body.bytes);
    if (out.too_long) return out;
    if (r.curl_code != 0) {
      out.error = r.error;
      // A curl error after a status arrived means the headers came but the body failed.
      out.read_failed = r.status > 0;  // the reply began, its body did not arrive
    }
    return out;
  }
}

util::Result<LatestRelease> parse_github_release(std::string_view body) {
  auto fail_read = [](const std::string& why) { return util::fail("Failed to read JSON: " + why); };
  auto doc = util::parse_json(body);
  // The reader's description says where the document stops being JSON.
  if (!doc) return fail_read(util::lossy_utf8(doc.error()));
  constexpr std::string_view TYPE = "struct GitHubRelease";
  auto m = known_members(*doc, {"tag_name", "name", "published_at", "assets"}, TYPE);
  if (!m) return fail_read(m.error());
  auto tag = required_text(*m, "tag_name", TYPE);
  if (!tag) return fail_read(tag.error());
  // These two are only checked for type, and their values are not kept.
  for (const char* name : {"name", "published_at"})
    if (auto t = optional_text(*m, name, TYPE); !t) return fail_read(t.error());
  auto assets = m->find("assets");
  if (assets == m->end()) return fail_read("missing field `assets` in struct GitHubRelease");
  if (assets->second->kind != util::JsonValue::Kind::Array)
    return fail_read("invalid type for `assets`: expected a sequence in struct GitHubRelease");
  LatestRelease out;
  // The list is engaged even for an empty array, which marks a reply from GitHub.
  out.assets.emplace();
  for (const auto& item : assets->second->items) {
    auto a = read_asset(item);
    if (!a) return fail_read(a.error());
    out.assets->push_back(std::move(*a));
  }
  out.tag = std::string(util::trim_white_space(*tag));
  out.version = strip_leading_v(out.tag);
  return out;
}

util::Result<LatestRelease> fetch_latest_release(const ReleaseSource& source, std::string_view user_agent) {
  // Built even when server is empty, because the later error messages name it.
  const std::string latest_url = source.server + "/releases/latest.txt";
  if (!source.server.empty()) {
    const UpdaterReply r = updater_get(source, latest_url, user_agent, RELEASE_LOOKUP_TIMEOUT, RELEASE_DOCUMENT_CAP);
    // Every failure here falls back to GitHub without a word.
    if (r.error.empty() && !r.too_long && r.status > 0) {
      const std::string text = util::lossy_utf8(r.body);
      const std::string_view tag = util::trim_white_space(text);
      if (is_release_tag(tag)) return LatestRelease{std::string(tag), std::string(tag.substr(1)), std::nullopt};
    }
  }
  if (source.api_base.empty() || source.repository.empty())
    return util::fail("No release information found at " + latest_url + ".");
  const std::string url = source.api_base + "/repos/" + source.repository + "/releases/latest";
  const UpdaterReply r = updater_get(source, url, user_agent, RELEASE_LOOKUP_TIMEOUT, RELEASE_DOCUMENT_CAP,
                                     {"Accept: application/vnd.github.v3+json"});
  // The size check comes first, because an oversized reply carries no error text.
  if (r.too_long)
    return util::fail("The release information from GitHub is larger than " + std::to_string(RELEASE_DOCUMENT_CAP) +
                      " bytes \xe2\x80\x94 refusing to read it.");
  // Status 0 means no reply arrived at all.
  if (r.status == 0) return util::fail("Failed to connect to GitHub: " + r.error);
  if (r.status == 404)
    return util::fail("No release information found at " + latest_url + " or on GitHub repo '" + source.repository + "'.");
  if (r.status >= 400) return util::fail("GitHub API returned HTTP " + std::to_string(r.status) + ". Please try again later.");
  // The reply started but its body did not arrive, so there is nothing to parse.
  if (r.read_failed) return util::fail("Failed to parse release metadata: " + r.error);
  auto release = parse_github_release(r.body);
  if (!release) return util::fail("Failed to parse release metadata: " + release.error());
  return release;
}

// Splits on "." first, then cuts each piece at "-". For example, "1.2.3-rc.1" gives the pieces
// "1", "2", "3-rc" and "1", which become [1,2,3,1]. "1.x.2" gives [1,2].
std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    std::string_view segment = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    segment = segment.substr(0, segment.find('-'));
    if (segment.starts_with('+')) segment.remove_prefix(1);
    bool ok = !segment.empty();
    std::uint64_t value = 0;
    for (char c : segment) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // value*10+digit fits exactly when value <= (UINT64_MAX-digit)/10, so the check runs before
      // the multiplication.
      if (value > (UINT64_MAX - digit) / 10) {
        ok = false;  // does not fit in 64 bits
        break;
      }
      value = value * 10 + digit;
    }
    if (ok) out.push_back(value);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

util::Result<std::optional<std::string>> check_for_update(const ReleaseSource& source) {
  auto release = fetch_latest_release(source, UPDATER_USER_AGENT);
  if (!release) return std::unexpected(release.error());
  // Vectors compare lexicographically: [1,0,10] > [1,0,9], and [1,0,0] > [1,0], because a proper
  // prefix is smaller.
  if (parse_version(release->version) > parse_version(cli::CURRENT_VERSION)) return std::optional<std::string>(release->version);
  return std::optional<std::string>();
}

}  // namespace kelvo::install
