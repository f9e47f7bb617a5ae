/*
 * Runs one HTTP request through libcurl's easy interface, streaming the body to a caller's sink. A
 * TransferContext on http_transfer's stack is shared by the callbacks: the write and header ones
 * stamp the last activity, the progress one ends a transfer silent past the idle limit. Redirects
 * are reported, never followed.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <mutex>

namespace kelvo::util {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once before any handle; call_once holds when threads start transfers
// together.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TransferContext {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  long status = 0;
  Clock::time_point last_activity;
  std::chrono::milliseconds idle{0};
  bool idle_expired = false;
};

// The status is fetched at the first chunk and passed with each. A refused chunk returns a count
// other than n, which makes libcurl abort the transfer; an empty chunk returns 1, as 0 would equal
// n.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<TransferContext*>(user);
  const std::size_t n = size * count;
  ctx->last_activity = Clock::now();
  if (ctx->status == 0) curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &ctx->status);
  if (!(*ctx->sink)(ctx->status, std::string_view(data, n))) return n == 0 ? 1 : 0;
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<TransferContext*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl has no per-read timeout: the progress callback, called at least about once a
// second, ends a transfer that has been silent for too long.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<TransferContext*>(user);
  // An idle of zero turns the check off; idle_expired tells the caller this abort from others.
  if (ctx->idle.count() > 0 && Clock::now() - ctx->last_activity > ctx->idle) {
    ctx->idle_expired = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpResult http_transfer(const HttpRequest& request, const HttpBodySink& sink) {
  ensure_curl_initialised();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.curl_code = CURLE_FAILED_INIT;
    result.error = "could not set up the HTTP client";
    return result;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  TransferContext ctx;
  ctx.curl = curl;
  ctx.sink = &sink;
  ctx.idle = request.idle_timeout;

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // One protocol only, so an https request never falls back to plain http.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http" : "https");
  // A redirect could carry a key or a question to another host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy turns off any proxy from the environment; a plain-http request that may use it
  // still goes direct to every host.
  if (!request.use_environment_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  else if (request.allow_plain_http) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.read_buffer_bytes > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.read_buffer_bytes);
  auto connect_ms = request.connect_timeout;
  // A total limit also caps the connect one: 10 s connect, 5 s total gives 5 s to connect.
  if (request.total_timeout.count() > 0) {
    connect_ms = std::min(connect_ms, request.total_timeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // POSTFIELDS keeps only the pointer, so the body must outlive the transfer; the explicit size
    // lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);

  // Started just before the transfer, so a server that never answers counts as idle from here.
  ctx.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(curl);
  result.curl_code = code;
  // Read even after a failure; 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.idle_expired = ctx.idle_expired;
  // A caller that follows redirects checks every hop itself.
  char* redirect = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) result.redirect_url = redirect;
  if (code != CURLE_OK) result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// out is held by reference and must outlive the transfer. A chunk passing cap is refused whole:
// with cap 10 and 8 bytes held, a 3-byte chunk sets too_long and the 8 bytes stay.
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

}  // namespace kelvo::util
