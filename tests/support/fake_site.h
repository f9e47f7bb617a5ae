#pragma once
// A loopback HTTP site of fixed documents by path (release servers, APIs): each path
// answers its page, every other path 404; requests are recorded in arrival order.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testing {

struct SitePage {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
};

struct SiteRequest {
  std::string path;
  std::string user_agent;
  std::string accept;
};

class FakeSite {
 public:
  FakeSite();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>"
  void page(const std::string& path, SitePage page);
  void page(const std::string& path, int status, std::string body) { page(path, SitePage{status, std::move(body)}); }
  // Pages served in turn for one path; the last one stays.
  void sequence(const std::string& path, std::vector<SitePage> pages);
  // A 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  void clear();
  std::vector<SiteRequest> requests() const;
  std::vector<std::string> paths() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::testing
