/*
 * Checks that libcurl is mapped into the process only once a URL parse first needs it, and that
 * the loopback-origin check accepts and rejects the expected forms.
 */
#include "http/http.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace kelvo::http {
namespace {

bool curl_loaded() {
  // RTLD_NOLOAD returns a handle only if the library is already mapped, without loading it; the
  // dlclose drops the reference this dlopen added.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (lib) ::dlclose(lib);
  return lib != nullptr;
}

// A process that never goes online never maps libcurl and the libraries it pulls in.
TEST(HttpClient, LibcurlIsLoadedOnlyWhenFirstNeeded) {
  // The loopback check needs no library, so libcurl must still be unmapped after it; this holds
  // only while nothing earlier in the process has loaded libcurl.
  EXPECT_TRUE(is_loopback_http_origin("http://127.0.0.1:8080"));
  EXPECT_FALSE(curl_loaded());
  const auto parts = url_scheme_and_host("HTTPS://Example.COM:8443/list.json");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "https");
  EXPECT_EQ(parts->second, "example.com");
  EXPECT_TRUE(curl_loaded());
  EXPECT_FALSE(url_scheme_and_host("not a url at all"));
}

TEST(HttpClient, LoopbackOrigins) {
  struct Case {
    const char* origin;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1", true},          {"http://[::1]:1", true},         {"http://localhost:65535", true},
      {"http://localhost:65536", false},   {"http://localhost.example.com", false},
      {"https://127.0.0.1", false},        {"http://127.0.0.1:", false},     {"http://127.0.0.1:80/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_http_origin(c.origin), c.loopback) << c.origin;
}

}  // namespace
}  // namespace kelvo::http
