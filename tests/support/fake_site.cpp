/*
 * A loopback HTTP site for tests. One catch-all GET handler records path, User-Agent and Accept
 * for each request, then looks the path up in a map of page sequences. Setup calls replace a
 * path's sequence under the same mutex the handler takes, so pages can change while the server
 * thread runs.
 */
#include "fake_site.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelvo::testing {

struct FakeSite::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  struct Served {
    std::vector<SitePage> pages;
    std::size_t next = 0;
  };
  // Keyed by exact request path; next counts the requests served for that path.
  std::map<std::string, Served> pages;
  std::vector<SiteRequest> requests;
};

FakeSite::FakeSite() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    SitePage page{404, "not found", "text/plain", {}};
    {
      std::lock_guard lock(s.mutex);
      s.requests.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Accept")});
      if (auto it = s.pages.find(req.path); it != s.pages.end()) {
        auto& served = it->second;
        // Serves the page at next, clamped to the last one: with pages A and B, requests get A, B,
        // B, B. sequence() never stores an empty list, so size() - 1 does not wrap.
        page = served.pages[std::min(served.next, served.pages.size() - 1)];
        ++served.next;
      }
    }
    res.status = page.status;
    for (const auto& [n, v] : page.headers) res.set_header(n, v);
    res.set_content(page.body, page.content_type);
  });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("fake site: cannot bind");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSite::~FakeSite() {
  // stop() ends the listen loop, and join waits for the server thread before State, which the
  // handler refers to, is freed.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeSite::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeSite::page(const std::string& path, SitePage page) { sequence(path, {std::move(page)}); }

void FakeSite::sequence(const std::string& path, std::vector<SitePage> pages) {
  if (pages.empty()) return;
  std::lock_guard lock(state_->mutex);
  // Replacing a path resets its counter, so a new sequence starts from its first page.
  state_->pages[path] = {std::move(pages), 0};
}

void FakeSite::redirect(const std::string& path, const std::string& location) {
  page(path, SitePage{302, "", "text/plain", {{"Location", location}}});
}

void FakeSite::clear() {
  std::lock_guard lock(state_->mutex);
  state_->pages.clear();
  state_->requests.clear();
}

std::vector<SiteRequest> FakeSite::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeSite::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

}  // namespace kelvo::testing
