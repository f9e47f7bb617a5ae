#include "p2p/bootstrap.h"

#include <httplib.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>

#include "test_env.h"

namespace kelvo::p2p {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::file_mode;
using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

// Used as the /p2p/ part of addresses, so the tests cover addresses that carry a peer id.
const std::string PEER = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Compares parsed addresses as their printed form, in the order they came out.
std::vector<std::string> texts(const std::vector<net::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// Serves /bootstrap.json on a loopback port with whatever the test sets.
class ListServer {
 public:
  ListServer() {
    server_.Get("/bootstrap.json", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on the server thread while the test thread calls serve and hits, so all
      // three share this lock.
      std::lock_guard lock(mutex_);
      ++hits_;
      res.status = status_;
      // A 301 with a target, so a test can show that redirects are not followed.
      if (status_ == 301) res.set_header("Location", "/elsewhere.json");
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come first: listen_after_bind returns only then, and join would otherwise block for
  // good.
  ~ListServer() {
    server_.stop();
    thread_.join();
  }
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bootstrap.json"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  // A test that never calls serve sees a failed download.
  int status_ = 404;
  std::string body_;
  // Counts requests, so a test can prove no download was made.
  int hits_ = 0;
};

class BootstrapTest : public kelvo::testing::TempHomeTest {
 protected:
  // server_ is built before this body runs, so its URL already holds the bound port.
  BootstrapTest() { env_.set("KELVO_BOOTSTRAP_LIST_URL", server_.url()); }
  std::string cache_file() const { return data_dir() + "/bootstrap-cache.json"; }
  // Writes a cache by hand with a fixed saved_at, so a test can compare the file byte for byte
  // before and after a resolve.
  void write_cache(const std::vector<std::string>& addrs) {
    fs::create_directories(data_dir());
    std::string doc = R"({"bootstraps":[)";
    for (std::size_t i = 0; i < addrs.size(); ++i) doc += (i ? ",\"" : "\"") + addrs[i] + "\"";
    doc += R"(],"saved_at":"2001-01-01T00:00:00+00:00"})";
    write_text_file(cache_file(), doc);
  }
  ListServer server_;
};

// The long /ip6 form parses equal to b and is dropped as a repeat. "not an address" and the 999
// octet do not parse, the bytes after c are trimmed, and the last a repeats the first.
TEST(ParseMultiaddrList, SplitsTrimsDeduplicatesAndCaps) {
  const std::string a = "/ip4/1.2.3.4/tcp/4001", b = "/ip6/::1/tcp/5/p2p/" + PEER, c = "/dns4/boot.example/tcp/7";
  EXPECT_EQ(texts(parse_multiaddr_list(" " + a + " ,\n" + b + "\r\r,," + "/ip6/0:0:0:0:0:0:0:1/tcp/5/p2p/" + PEER +
                                       ",not an address,/ip4/999.1.1.1/tcp/1,\t" + c + "\xE3\x80\x80," + a)),
            (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE(parse_multiaddr_list("").empty());
  EXPECT_TRUE(parse_multiaddr_list(" ,\n,\r ").empty());

  std::string many;
  for (int i = 1; i <= 20; ++i) many += "/ip4/10.0.0." + std::to_string(i) + "/tcp/1\n";
  const auto capped = parse_multiaddr_list("/ip4/10.0.0.1/tcp/1," + many);
  ASSERT_EQ(capped.size(), MAX_BOOTSTRAP_ADDRS);
  EXPECT_EQ(capped.front().to_string(), "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(capped.back().to_string(), "/ip4/10.0.0.16/tcp/1");
}

// Only http to a loopback host counts. Even https elsewhere, a look-alike host, a user-info prefix
// and other schemes fall back to the built-in address.
TEST_F(BootstrapTest, ListAddressSetting) {
  const struct {
    const char* value;
    bool honoured;
  } cases[] = {
      {"https://lists.example.org/bootstrap.json", false}, {"http://127.0.0.1:8080/bootstrap.json", true},
      {"http://[::1]:8080/bootstrap.json", true},        {"http://localhost/bootstrap.json", true},
      {"HTTP://LOCALHOST/bootstrap.json", true},         {"http://example.org/bootstrap.json", false},
      {"http://127.0.0.1.example.org/x", false},         {"http://localhost@example.org/x", false},
      {"ftp://127.0.0.1/bootstrap.json", false},         {"file:///etc/passwd", false},
      {"not a url", false},                              {"", false},
  };
  for (const auto& c : cases) {
    env_.set("KELVO_BOOTSTRAP_LIST_URL", c.value);
    EXPECT_EQ(bootstrap_list_url(), c.honoured ? std::string(c.value) : std::string(BOOTSTRAP_LIST_URL)) << c.value;
  }
  env_.unset("KELVO_BOOTSTRAP_LIST_URL");
  EXPECT_EQ(bootstrap_list_url(), BOOTSTRAP_LIST_URL);
  EXPECT_TRUE(std::string(BOOTSTRAP_LIST_URL).starts_with("https://"));
  EXPECT_TRUE(std::string(BOOTSTRAP_LIST_URL).ends_with("/bootstrap.json"));
}

// Parsable KELVO_BOOTSTRAP_PEERS answers without a request. The second half shows that a setting
// with nothing parsable falls through to the download.
TEST_F(BootstrapTest, EnvironmentWinsWithoutDownload) {
  env_.set("KELVO_BOOTSTRAP_PEERS", "/ip4/1.1.1.1/tcp/1, /ip4/1.1.1.1/tcp/1\n/ip4/2.2.2.2/tcp/2");
  server_.serve(200, R"({"bootstraps":["/ip4/9.9.9.9/tcp/9"]})");
  const auto r = resolve_bootstrap_addrs();
  EXPECT_EQ(r.source, BootstrapSource::Env);
  EXPECT_EQ(texts(r.addrs), (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
  EXPECT_EQ(server_.hits(), 0);

  env_.set("KELVO_BOOTSTRAP_PEERS", "nothing, parsable");
  const auto d = resolve_bootstrap_addrs();
  EXPECT_EQ(d.source, BootstrapSource::Remote);
  EXPECT_EQ(texts(d.addrs), std::vector<std::string>{"/ip4/9.9.9.9/tcp/9"});
  EXPECT_EQ(server_.hits(), 1);
}

// The directory starts at 0755, so the 0700 check below shows write_cache tightening the default
// data directory.
TEST_F(BootstrapTest, DownloadIsUsedAndCached) {
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  server_.serve(200, "\n" R"({"other":1,"bootstraps":[7,"/ip6/0:0::1/tcp/3","junk",null,"/ip4/4.4.4.4/tcp/4/p2p/)" + PEER +
                         R"(","/ip6/::1/tcp/3"]})" "\n");
  // A time 0.25 s past a whole second gives the ".250" three-digit fraction checked in saved_at.
  util::FixedClock clock(1'700'000'000);
  clock.set_nanos(1'700'000'000'250'000'000);
  const auto r = resolve_bootstrap_addrs(clock);
  EXPECT_EQ(r.source, BootstrapSource::Remote);
  // Non-strings and "junk" are skipped. "/ip6/0:0::1" and "/ip6/::1" parse equal, so one is kept
  // at the first one's place, printed in short form.
  const std::vector<std::string> expect = {"/ip6/::1/tcp/3", "/ip4/4.4.4.4/tcp/4/p2p/" + PEER};
  EXPECT_EQ(texts(r.addrs), expect);

  const std::string cached = read_text_file(cache_file());
  // Pins the two-space indentation of dump(2), the key order (bootstraps before saved_at) and a
  // signed HH:MM offset.
  const std::regex form("\\{\n  \"bootstraps\": \\[\n    \"/ip6/::1/tcp/3\",\n    \"/ip4/4\\.4\\.4\\.4/tcp/4/p2p/" + PEER +
                        "\"\n  \\],\n  \"saved_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.250[+-]\\d\\d:\\d\\d\"\n\\}");
  EXPECT_TRUE(std::regex_match(cached, form)) << cached;
  EXPECT_EQ(file_mode(cache_file()), 0600u);
  EXPECT_EQ(file_mode(data_dir()), 0700u) << "the default data directory is private";
  EXPECT_FALSE(fs::exists(data_dir() + "/bootstrap-cache.tmp"));
}

TEST_F(BootstrapTest, FailedDownloadFallsBackToTheCacheWithoutRewritingIt) {
  // Prefix, padding and closing quote and brace add up to exactly 65,536 bytes. over inserts one
  // more x inside the string, giving 65,537 bytes: too_long, so the cache answers.
  std::string exact = R"({"bootstraps":["/ip4/5.5.5.5/tcp/5"],"pad":")";
  exact += std::string(MAX_BOOTSTRAP_LIST_BYTES - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), MAX_BOOTSTRAP_LIST_BYTES);
  std::string over = exact;
  over.insert(over.size() - 2, "x");

  const struct {
    const char* name;
    int status;
    std::string body;
    BootstrapSource source;
  } cases[] = {
      {"exactly 65,536 bytes", 200, exact, BootstrapSource::Remote},
      {"65,537 bytes", 200, over, BootstrapSource::Cache},
      {"status 404", 404, R"({"bootstraps":["/ip4/5.5.5.5/tcp/5"]})", BootstrapSource::Cache},
      {"status 500", 500, R"({"bootstraps":["/ip4/5.5.5.5/tcp/5"]})", BootstrapSource::Cache},
      {"redirect not followed", 301, R"({"bootstraps":["/ip4/5.5.5.5/tcp/5"]})", BootstrapSource::Cache},
      {"not JSON", 200, "<html>", BootstrapSource::Cache},
      {"two values", 200, R"({"bootstraps":["/ip4/5.5.5.5/tcp/5"]} {})", BootstrapSource::Cache},
      {"an array", 200, R"(["/ip4/5.5.5.5/tcp/5"])", BootstrapSource::Cache},
      {"bootstraps not an array", 200, R"({"bootstraps":"/ip4/5.5.5.5/tcp/5"})", BootstrapSource::Cache},
      {"empty array", 200, R"({"bootstraps":[]})", BootstrapSource::Cache},
      {"only non-strings", 200, R"({"bootstraps":[1,{},null]})", BootstrapSource::Cache},
      {"only unparsable", 200, R"({"bootstraps":["nope","/tcp/x"]})", BootstrapSource::Cache},
  };
  // The cache is written afresh each round, so a Remote round's rewrite never leaks into the next
  // round's byte comparison.
  for (const auto& c : cases) {
    write_cache({"/ip4/6.6.6.6/tcp/6"});
    const std::string before = read_text_file(cache_file());
    server_.serve(c.status, c.body);
    const auto r = resolve_bootstrap_addrs();
    EXPECT_EQ(r.source, c.source) << c.name;
    if (c.source == BootstrapSource::Cache) {
      EXPECT_EQ(texts(r.addrs), std::vector<std::string>{"/ip4/6.6.6.6/tcp/6"}) << c.name;
      EXPECT_EQ(read_text_file(cache_file()), before) << c.name << ": the cache is not rewritten";
    } else {
      EXPECT_EQ(texts(r.addrs), std::vector<std::string>{"/ip4/5.5.5.5/tcp/5"}) << c.name;
    }
  }
}

// With the download answering 503 and each cache refused, None is the only result.
TEST_F(BootstrapTest, ACacheThatIsNoRegularFileIsNotRead) {
  // A FIFO would hold the read for good; a link to /dev/zero would fill the memory; an
  // oversized file is no cache we wrote.
  server_.serve(503, "");
  // 200,000 bytes of padding exceeds the cache cap of twice 65,536, that is 131,072 bytes.
  const std::string big = R"({"bootstraps":["/ip4/6.6.6.6/tcp/6"],"pad":")" + std::string(200'000, 'x') + "\"}";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cache_file().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", cache_file().c_str()), 0); }},
      {"too large", [&] { write_text_file(cache_file(), big); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(data_dir());
    // mkfifo and symlink fail on an existing name, and the previous round left one.
    fs::remove(cache_file());
    c.make();
    EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::None) << c.name;
  }
}

TEST_F(BootstrapTest, NothingAnywhereGivesNone) {
  server_.serve(503, "");
  auto r = resolve_bootstrap_addrs();
  EXPECT_EQ(r.source, BootstrapSource::None);
  EXPECT_TRUE(r.addrs.empty());
  for (const std::string bad : {"{", R"({"bootstraps":[]})", "\xff\xfe", R"({"bootstraps":["nope"]})"}) {
    fs::create_directories(data_dir());
    write_text_file(cache_file(), bad);
    r = resolve_bootstrap_addrs();
    EXPECT_EQ(r.source, BootstrapSource::None) << bad;
    EXPECT_TRUE(r.addrs.empty()) << bad;
  }
  // An address that refuses connections fails the same way.
  env_.set("KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:1/bootstrap.json");
  EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::None);
  EXPECT_STREQ(bootstrap_source_name(BootstrapSource::None), "None");
  EXPECT_STREQ(bootstrap_source_name(BootstrapSource::Remote), "Remote");
}

// A path from KELVO_BOOTSTRAP_CACHE is not in the default data directory, so its directory mode
// stays as set. "peers" has no dot, so the temporary file is "peers.tmp".
TEST_F(BootstrapTest, ChosenCachePathKeepsItsDirectoryMode) {
  const std::string dir = home() + "/shared";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  env_.set("KELVO_BOOTSTRAP_CACHE", dir + "/peers");
  EXPECT_EQ(bootstrap_cache_path(), dir + "/peers");
  server_.serve(200, R"({"bootstraps":["/ip4/7.7.7.7/tcp/7"]})");
  EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::Remote);
  EXPECT_EQ(file_mode(dir), 0755u) << "a directory the user chose is left as it was";
  EXPECT_EQ(file_mode(dir + "/peers"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/peers.tmp"));
  EXPECT_FALSE(fs::exists(data_dir()));

  // An empty setting means no cache. Writing one would use the path "" and its temporary file
  // ".tmp" in the working directory.
  env_.set("KELVO_BOOTSTRAP_CACHE", "");
  EXPECT_FALSE(bootstrap_cache_path());
  EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::Remote);
  EXPECT_FALSE(fs::exists(".tmp")) << "nothing written to the working directory";
}

// A leftover temporary file is overwritten and renamed over the cache, so the new address lands.
TEST_F(BootstrapTest, LeftoverTemporaryFileCostsNoWrite) {
  write_cache({"/ip4/6.6.6.6/tcp/6"});
  write_text_file(data_dir() + "/bootstrap-cache.tmp", "half a document");
  server_.serve(200, R"({"bootstraps":["/ip4/8.8.8.8/tcp/8"]})");
  EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::Remote);
  EXPECT_FALSE(fs::exists(data_dir() + "/bootstrap-cache.tmp"));
  EXPECT_NE(read_text_file(cache_file()).find("/ip4/8.8.8.8/tcp/8"), std::string::npos);

  // A rename that fails (a directory sits where the cache goes) leaves no temporary file either.
  fs::create_directories(home() + "/taken");
  // The cache path is a directory, so the rename fails. The write error is ignored, and the source
  // stays Remote.
  env_.set("KELVO_BOOTSTRAP_CACHE", home() + "/taken");
  EXPECT_EQ(resolve_bootstrap_addrs().source, BootstrapSource::Remote);
  EXPECT_FALSE(fs::exists(home() + "/taken.tmp"));
}

// POSIX TZ offsets count west positive, so "XST-05:30" is UTC+05:30 and "YST8" is UTC-08:00.
TEST(Rfc3339Local, OffsetAndFractionForms) {
  kelvo::testing::ScopedEnv env;
  env.set("TZ", "XST-05:30");
  ::tzset();
  EXPECT_EQ(rfc3339_local(0), "1970-01-01T05:30:00+05:30");
  // A fraction of 500,000,000 ns divides by 1,000,000, giving ".500". 250,000 ns divides only by
  // 1,000, giving ".000250". 7 ns needs all nine digits.
  EXPECT_EQ(rfc3339_local(1'500'000'000), "1970-01-01T05:30:01.500+05:30");
  EXPECT_EQ(rfc3339_local(1'000'250'000), "1970-01-01T05:30:01.000250+05:30");
  EXPECT_EQ(rfc3339_local(1'000'000'007), "1970-01-01T05:30:01.000000007+05:30");
  env.set("TZ", "UTC0");
  ::tzset();
  // -1 ns splits as -1 s plus 999,999,999 ns. UTC is written as +00:00.
  EXPECT_EQ(rfc3339_local(-1), "1969-12-31T23:59:59.999999999+00:00") << "never Z";
  env.set("TZ", "YST8");
  ::tzset();
  EXPECT_EQ(rfc3339_local(0), "1969-12-31T16:00:00-08:00");
  // Restores the process time zone for later tests.
  env.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kelvo::p2p
