#pragma once
// The one blocking HTTP client of the program: https with certificate checks, plain
// http only where the caller allows it (a loopback test origin), no redirects, a
// connect timeout, an optional overall limit and an idle-read limit. libcurl is loaded
// when the first transfer (or URL parse) needs it, so the paths that never go online
// (a cached answer, the help text) do not pay for loading it and its libraries.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::http {

struct HttpRequest {
  std::string url;
  bool allow_plain_http = false;         // only for a loopback test origin
  bool use_environment_proxy = false;    // proxies see the request; never for secrets
  std::vector<std::string> headers;      // "Name: value"
  std::optional<std::string> body;       // POST when present, else GET
  std::string user_agent = "kelvo";
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::chrono::milliseconds idle_timeout{0};   // 0: none; time since the last byte
  long read_buffer_bytes = 0;                  // 0: libcurl's default
};

// Receives body bytes with the reply's status; returning false stops the transfer.
using HttpBodySink = std::function<bool(long status, std::string_view data)>;

struct HttpResult {
  int curl_code = 0;   // CURLcode; 0 is success (CURLE_FAILED_INIT when libcurl cannot be loaded)
  bool timed_out = false;  // the connect or overall limit ended it
  long status = 0;     // 0: no reply came
  bool idle_expired = false;
  std::string error;   // libcurl's description when curl_code is not 0
  std::string redirect_url;  // the absolute address a 3xx reply points to, when it names one
};

HttpResult http_transfer(const HttpRequest& request, const HttpBodySink& sink);

// Collects the body into `out`, refusing more than `cap` bytes (the transfer stops and
// `too_long` is set).
struct CappedBody {
  std::string bytes;
  bool too_long = false;
};
HttpBodySink capped_body_sink(CappedBody& out, std::size_t cap);

// "http://127.0.0.1", "http://[::1]" or "http://localhost", each with an optional port.
bool is_loopback_http_origin(std::string_view origin);

// True for the host names of the loopback test origins.
bool is_loopback_host(std::string_view host);

// Scheme and host of a URL as libcurl's parser reads them (lower-cased); none when the
// URL does not parse or libcurl cannot be loaded.
std::optional<std::pair<std::string, std::string>> url_scheme_and_host(const std::string& url);

}  // namespace kelvo::http
