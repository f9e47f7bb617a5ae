/*
 * Performs blocking HTTP transfers and URL parsing through libcurl, which is opened at run time
 * through util::open_library rather than linked. curl() resolves every needed function once into a
 * table that is never freed and runs the library's global set-up. http_transfer and
 * url_scheme_and_host both read that table and give up with its error string when loading failed.
 * http_transfer builds one easy handle per call and points the write, header and progress
 * callbacks at a TransferContext on its own stack: the callbacks pass body bytes to the caller's
 * sink, record the time of the last byte, and end a transfer that stays silent too long.
 */
#include "http/http.h"

#include <curl/curl.h>

#include <mutex>

#include "util/dynamic_library.h"
#include "util/text.h"

namespace kelvo::http {

namespace {

using Clock = std::chrono::steady_clock;

// The library's SONAME; the program never links it, so a run that stays offline never maps it.
constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// The libcurl functions this client calls, resolved once.
struct Curl {
  // Each pointer has the exact type of its declaration in curl.h, so a call through the table is
  // type-checked as a direct call would be.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

using util::resolve_symbol;

// Never destroyed: a thread still in a transfer while the process exits keeps valid entries.
const Curl& curl() {
  // A function-local static is initialised once even when several threads call first, so
  // concurrent first callers wait for a single load instead of loading twice.
  static const Curl& loaded = *new Curl([] {
    Curl c;
    // Callers test only c.error, so an open failure must leave its reason there; the function
    // pointers are never looked at then.
    void* lib = util::open_library(CURL_LIBRARY, "HTTP", c.error);
    if (!lib) return c;
    // The && chain stops at the first missing symbol, so the pointers after it keep their null
    // defaults.
    const bool all = resolve_symbol(lib, "curl_global_init", c.global_init) && resolve_symbol(lib, "curl_easy_init", c.easy_init) &&
                     resolve_symbol(lib, "curl_easy_setopt", c.easy_setopt) &&
                     resolve_symbol(lib, "curl_easy_perform", c.easy_perform) &&
                     resolve_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                     resolve_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                     resolve_symbol(lib, "curl_easy_strerror", c.easy_strerror) &&
                     resolve_symbol(lib, "curl_slist_append", c.slist_append) &&
                     resolve_symbol(lib, "curl_slist_free_all", c.slist_free_all) && resolve_symbol(lib, "curl_url", c.url) &&
                     resolve_symbol(lib, "curl_url_set", c.url_set) && resolve_symbol(lib, "curl_url_get", c.url_get) &&
                     resolve_symbol(lib, "curl_url_cleanup", c.url_cleanup) && resolve_symbol(lib, "curl_free", c.free);
    if (!all) {
      c.error = "the HTTP library lacks a function this program needs";
      c.global_init = nullptr;
      return c;
    }
    // Once, before any thread makes a handle: the library's global set-up is not thread-safe.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "the HTTP library could not be initialised";
    // A failed global set-up sets error but keeps the resolved pointers; callers still refuse,
    // because they check error before calling anything.
    return c;
  }());
  return loaded;
}

// Shared by the three callbacks of one transfer; it lives on http_transfer's stack, which lasts
// until easy_perform returns. status stays 0 until the first body chunk reads it.
struct TransferContext {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  long status = 0;
  Clock::time_point last_activity;
  std::chrono::milliseconds idle{0};
  bool idle_expired = false;
};

// Headers come before the body, so by the first body chunk libcurl knows the status; it is read
// once and cached, and every chunk is handed the same value. Returning a count other than n makes
// libcurl abort the transfer; for an empty chunk 0 would equal n, so 1 is returned instead.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<TransferContext*>(user);
  const std::size_t n = size * count;
  ctx->last_activity = Clock::now();
  if (ctx->status == 0) curl().easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &ctx->status);
  if (!(*ctx->sink)(ctx->status, std::string_view(data, n))) return n == 0 ? 1 : 0;
  return n;
}

// Any header line counts as activity, so a server that sends headers slowly is not treated as
// idle; returning the full size lets libcurl go on.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<TransferContext*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl has no per-read timeout: the progress callback, called at least about once a
// second, ends a transfer that has been silent for too long.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // An idle limit of 0 turns the check off. With a limit of 10 s and the last byte at t=0, a
  // progress call at t=10.5 s returns 1, which aborts the transfer, and idle_expired lets the
  // caller tell this apart from other aborts.
  auto* ctx = static_cast<TransferContext*>(user);
  if (ctx->idle.count() > 0 && Clock::now() - ctx->last_activity > ctx->idle) {
    ctx->idle_expired = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Failures are reported in the returned HttpResult, never thrown; failures before any transfer
// carry CURLE_FAILED_INIT and a message of their own.
HttpResult http_transfer(const HttpRequest& request, const HttpBodySink& sink) {
  HttpResult result;
  const Curl& c = kelvo::http::curl();
  if (!c.error.empty()) {
    result.curl_code = CURLE_FAILED_INIT;
    result.error = c.error;
    return result;
  }
  CURL* curl = c.easy_init();
  if (!curl) {
    result.curl_code = CURLE_FAILED_INIT;
    result.error = "could not set up the HTTP client";
    return result;
  }
  // libcurl writes its detailed message here; zero-filling it means a first byte of 0 shows that
  // nothing was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  TransferContext ctx;
  ctx.curl = curl;
  ctx.sink = &sink;
  ctx.idle = request.idle_timeout;

  // Each append returns the new head of the list; starting from null, the first append creates it.
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = c.slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = c.slist_append(headers, "Expect:");

  c.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Exactly one scheme is allowed, so a request that allows plain http also refuses https, and a
  // default request refuses http.
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http" : "https");
  // A redirect could carry a key or a question to another host.
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy setting turns off proxies, including those named by environment variables; with
  // a plain-http loopback origin, "*" keeps every host off the environment's proxy.
  if (!request.use_environment_proxy) c.easy_setopt(curl, CURLOPT_PROXY, "");
  else if (request.allow_plain_http) c.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals, for example for DNS time-outs, which would be unsafe in a
  // program with threads.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  // errbuf must outlive the handle's use; it lives in this frame until easy_cleanup.
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.read_buffer_bytes > 0) c.easy_setopt(curl, CURLOPT_BUFFERSIZE, request.read_buffer_bytes);
  // The connect limit never exceeds the overall one: a 30000 ms connect limit with a 5000 ms total
  // becomes 5000 ms.
  auto connect_ms = request.connect_timeout;
  if (request.total_timeout.count() > 0) {
    connect_ms = std::min(connect_ms, request.total_timeout);
    c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  if (request.body) {
    c.easy_setopt(curl, CURLOPT_POST, 1L);
    // Giving the size explicitly means the body may hold zero bytes and is not measured with
    // strlen; the buffer is not copied, and the request stays alive for the whole call.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  // The transfer-info callback is called only while progress is enabled, so the idle check depends
  // on this setting.
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  c.easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);

  // The idle clock starts just before the transfer, so the time spent connecting also counts
  // toward the idle limit.
  ctx.last_activity = Clock::now();
  const CURLcode code = c.easy_perform(curl);
  result.curl_code = code;
  result.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // Read again after the transfer, because a reply with no body never reaches on_write.
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.idle_expired = ctx.idle_expired;
  // A caller that follows redirects checks every hop itself.
  char* redirect = nullptr;
  // Redirects are not followed, but libcurl still reports the Location target; it is copied into a
  // std::string before easy_cleanup frees the handle that owns it.
  if (c.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) result.redirect_url = redirect;
  // Prefers libcurl's detailed message, falling back to the generic text for the code.
  if (code != CURLE_OK) result.error = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(code));
  c.slist_free_all(headers);
  c.easy_cleanup(curl);
  return result;
}

// The sink keeps a reference to out, which must outlive the transfer. With a cap of 10 and 8 bytes
// held, a 2-byte chunk is accepted (exactly 10) and a 3-byte chunk is refused whole, so bytes only
// ever holds complete chunks.
HttpBodySink capped_body_sink(CappedBody& out, std::size_t cap) {
  return [&out, cap](long, std::string_view data) {
    if (out.bytes.size() + data.size() > cap) {
      out.too_long = true;
      return false;
    }
    out.bytes.append(data);
    return true;
  };
}

// Exact, case-sensitive comparisons; ::1 is accepted both with the URL brackets and without them.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

bool is_loopback_http_origin(std::string_view value) {
  static constexpr std::string_view ORIGINS[] = {"http://127.0.0.1", "http://[::1]", "http://localhost"};
  for (const auto host : ORIGINS) {
    if (!value.starts_with(host)) continue;
    std::string_view rest = value.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;  // "http://localhost.example.com" is someone else
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    unsigned port = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port >= 1 && port <= 65535;
  }
  return false;
}

// All three parser calls must succeed for a result; both strings are lower-cased copies made
// before curl_free releases the library's buffers.
std::optional<std::pair<std::string, std::string>> url_scheme_and_host(const std::string& url) {
  const Curl& c = curl();
  if (!c.error.empty()) return std::nullopt;
  CURLU* u = c.url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out.emplace(util::to_lower_full(scheme), util::to_lower_full(host));
  c.free(scheme);
  c.free(host);
  c.url_cleanup(u);
  return out;
}

}  // namespace kelvo::http
