#include "p2p/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/env.h"
#include "http/http.h"
#include "util/fs.h"
#include "util/result.h"
#include "util/text.h"

namespace kelvo::p2p {

namespace {

using Json = nlohmann::json;

// The cache holds at most the addresses of one fetched list, re-indented.
constexpr std::size_t BOOTSTRAP_CACHE_MAX_BYTES = 2 * MAX_BOOTSTRAP_LIST_BYTES;

struct CachePath {
  std::string path;
  bool in_default_data_dir;  // only then is the directory forced to 0700
};

std::optional<CachePath> cache_location() {
  // An empty setting names no file: nothing to read, and no stray file in the working directory.
  if (auto p = util::env_utf8("KELVO_BOOTSTRAP_CACHE")) {
    if (p->empty()) return std::nullopt;
    return CachePath{*p, false};
  }
  if (auto home = util::home_dir()) {
    const std::string dir = home->empty() ? ".kelvo" : *home + "/.kelvo";
    return CachePath{dir + "/bootstrap-cache.json", true};
  }
  return std::nullopt;
}

// Scheme and host of a URL, lower-cased by curl's parser; none when it does not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
  return http::url_scheme_and_host(url);
}

// One GET of the list: https only (http only for a loopback test origin), no
// redirects, 3 s for everything, at most 65,536 body bytes.
util::Result<std::string> fetch_list(const std::string& url) {
  const auto parts = scheme_and_host(url);
  if (!parts) return util::fail("bad bootstrap list address");
  const bool loopback_http = parts->first == "http" && http::is_loopback_host(parts->second);
  if (parts->first != "https" && !loopback_http) return util::fail("bootstrap list address is not https");

  http::HttpRequest request;
  request.url = url;
  request.allow_plain_http = loopback_http;
  // The list holds no secret: a proxy the user set up may carry it.
  request.use_environment_proxy = true;
  request.total_timeout = std::chrono::milliseconds(BOOTSTRAP_FETCH_TIMEOUT_MS);
  http::CappedBody body;
  const http::HttpResult r = http::http_transfer(request, http::capped_body_sink(body, MAX_BOOTSTRAP_LIST_BYTES));
  if (body.too_long) return util::fail("bootstrap list too long");
  if (r.curl_code != 0) return util::fail("bootstrap list download failed: " + r.error);
  // Redirects are not followed, so only a success answer carries the list.
  if (r.status < 200 || r.status >= 300) return util::fail("bootstrap list answered " + std::to_string(r.status));
  return std::move(body.bytes);
}

// The addresses of a {"bootstraps": [...]} document; non-string elements are skipped.
std::vector<net::Multiaddr> addrs_of_document(std::string_view text) {
  if (!util::is_valid_utf8(text)) return {};
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto it = doc.find("bootstraps");
  if (it == doc.end() || !it->is_array()) return {};
  std::string joined;
  for (const auto& e : *it)
    if (e.is_string()) joined += e.get<std::string>() + "\n";
  return parse_multiaddr_list(joined);
}

// Written beside the cache, never over it: a crash leaves the old cache or the new one.
void write_cache(const CachePath& where, const std::vector<net::Multiaddr>& addrs, const util::Clock& clock) {
  const std::string dir = util::parent_dir(where.path);
  (void)util::make_dirs(dir, where.in_default_data_dir ? 0700 : 0777);
  if (where.in_default_data_dir) (void)util::tighten_private_dir(dir);

  nlohmann::ordered_json doc;
  doc["bootstraps"] = nlohmann::ordered_json::array();
  for (const auto& a : addrs) doc["bootstraps"].push_back(a.to_string());
  doc["saved_at"] = rfc3339_local(clock.now_unix_nanos());
  const std::string text = doc.dump(2);

  // "<dir>/bootstrap-cache.json" is written through "<dir>/bootstrap-cache.tmp".
  const auto slash = where.path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = where.path.find_last_of('.');
  util::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = dot != std::string::npos && dot > name_start ? where.path.substr(0, dot) + ".tmp"
                                                                   : where.path + ".tmp";
  (void)util::write_atomically(where.path, text, options);  // a cache that is not written is only missed
}

std::vector<net::Multiaddr> read_cache(const CachePath& where) {
  // Regular files only, never through a link, and no larger than a list we would fetch.
  auto text = util::read_regular_file(where.path, BOOTSTRAP_CACHE_MAX_BYTES);
  if (!text) return {};
  return addrs_of_document(*text);
}

}  // namespace

const char* bootstrap_source_name(BootstrapSource s) {
  switch (s) {
    case BootstrapSource::Env: return "Env";
    case BootstrapSource::Embedded: return "Embedded";
    case BootstrapSource::Remote: return "Remote";
    case BootstrapSource::Cache: return "Cache";
    case BootstrapSource::None: return "None";
  }
  return "None";
}

std::string bootstrap_list_url() {
  if (auto v = util::env_utf8("KELVO_BOOTSTRAP_LIST_URL")) {
    if (const auto parts = scheme_and_host(*v)) {
      // Only a loopback test server may stand in: the environment cannot redirect a real install.
      if (parts->first == "http" && http::is_loopback_host(parts->second)) return *v;
    }
  }
  return std::string(BOOTSTRAP_LIST_URL);
}

std::optional<std::string> bootstrap_cache_path() {
  if (auto c = cache_location()) return c->path;
  return std::nullopt;
}

std::vector<net::Multiaddr> parse_multiaddr_list(std::string_view text) {
  std::vector<net::Multiaddr> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < MAX_BOOTSTRAP_ADDRS) {
    const std::size_t end = std::min(text.find_first_of(",\n\r", start), text.size());
    const std::string_view piece = util::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto addr = net::Multiaddr::parse(piece);
    if (!addr) continue;
    if (std::find(out.begin(), out.end(), *addr) != out.end()) continue;
    out.push_back(std::move(*addr));
  }
  return out;
}

BootstrapAddrs resolve_bootstrap_addrs() { return resolve_bootstrap_addrs(util::system_clock()); }

BootstrapAddrs resolve_bootstrap_addrs(const util::Clock& clock) {
  if (auto env = util::env_utf8("KELVO_BOOTSTRAP_PEERS")) {
    auto addrs = parse_multiaddr_list(*env);
    if (!addrs.empty()) return {std::move(addrs), BootstrapSource::Env};
  }
  BootstrapAddrs result;
  result.addrs = parse_multiaddr_list(BUILTIN_BOOTSTRAP_PEERS);
  result.source = result.addrs.empty() ? BootstrapSource::None : BootstrapSource::Embedded;

  const auto cache = cache_location();
  std::vector<net::Multiaddr> secondary;
  if (auto body = fetch_list(bootstrap_list_url())) {
    secondary = addrs_of_document(*body);
    if (!secondary.empty()) {
      result.source = BootstrapSource::Remote;
      if (cache) write_cache(*cache, secondary, clock);
    }
  }
  if (secondary.empty() && cache) {
    secondary = read_cache(*cache);
    if (!secondary.empty()) result.source = BootstrapSource::Cache;
  }
  for (auto& a : secondary) {
    if (result.addrs.size() >= MAX_BOOTSTRAP_ADDRS) break;
    if (std::find(result.addrs.begin(), result.addrs.end(), a) == result.addrs.end()) result.addrs.push_back(std::move(a));
  }
  if (result.addrs.empty()) result.source = BootstrapSource::None;
  return result;
}

std::string rfc3339_local(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t frac = unix_nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    if (frac % 1'000'000 == 0) std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0) std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  const long off = tm.tm_gmtoff;
  const long mag = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
  return out + buf;
}

}  // namespace kelvo::p2p
