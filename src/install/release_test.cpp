/*
 * Tests the updater's release lookup: parsing version strings, reading a tag from the release
 * server's latest.txt with a fallback to the GitHub API, the size caps on both answers, the
 * environment seam that lets a build use loopback sites, the update check against the running
 * version, and updater_get's redirect rules. Each lookup test owns a FakeReleaseSites (a release
 * server, a GitHub site and a key) and a ReleaseSource aimed at them. Tests set a page per case
 * and then read the recorded requests, so they check which site was asked as well as what came
 * back. A RefusingPort origin gives a site that cannot be reached.
 */
#include "install/release.h"

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "install/release_config.h"
#include "install/release_fixture.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using V = std::vector<std::uint64_t>;

// The table fixes exactly which parts of a tag count. "v1.0.2" gives {0, 2}, so a leading "v" is
// not stripped here. One past the largest 64-bit value drops that part, leaving {0, 0}. A trailing
// blank drops "0 " from "1.0 ". The check-for-update test below depends on these outcomes.
TEST(ReleaseTest, ParseVersion) {
  struct Case {
    std::string text;
    V parsed;
  } cases[] = {
      {"1.0.1", {1, 0, 1}},        {"1.0.2-rc.1", {1, 0, 2, 1}}, {"1.x.5", {1, 5}},
      {"+2.007", {2, 7}},          {"release-2", {}},            {"v1.0.2", {0, 2}},
      {"", {}},                    {"+", {}},                    {"++1.2", {2}},
      {"1..2", {1, 2}},            {"18446744073709551615.1", {18446744073709551615ull, 1}},
      {"18446744073709551616.0.0", {0, 0}},
      {"1.0 ", {1}},               {"-1.3", {3}},
  };
  // The text is streamed after a failed comparison so the report names the input that broke.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
}

class ReleaseLookupTest : public testing::TempHomeTest {
 protected:
  // Folds both outcomes into one string, the tag or "error: " plus the message, so a test can
  // compare either with a single EXPECT_EQ.
  std::string tag() {
    auto r = fetch_latest_release(source, UPDATER_USER_AGENT);
    return r ? r->tag : "error: " + r.error();
  }
  test::FakeReleaseSites sites;
  // Built from sites, which is declared just above, so the member order matters. Tests may
  // overwrite single fields, such as server or api_base, after construction.
  ReleaseSource source = sites.source();
  // The GitHub API path of the configured repository's latest release. Every GitHub fallback below
  // is checked against this path.
  const std::string github_path = "/repos/kelvo-dev/kelvo/releases/latest";
};

TEST_F(ReleaseLookupTest, LatestTxtNamesTheReleaseAndGitHubIsNotAsked) {
  // The leading blank and trailing newline must be trimmed to yield the tag "v1.2.3". The version
  // then drops the "v", giving "1.2.3".
  sites.server.page("/releases/latest.txt", 200, " v1.2.3\n");
  auto r = fetch_latest_release(source, UPDATER_USER_AGENT);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tag, "v1.2.3");
  EXPECT_EQ(r->version, "1.2.3");
  // A tag read from latest.txt carries no asset list: the optional is empty, not an empty list.
  EXPECT_FALSE(r->assets);
  EXPECT_TRUE(sites.github.requests().empty());
  // Exactly one request means a good latest.txt is fetched once and nothing else is asked.
  ASSERT_EQ(sites.server.requests().size(), 1u);
  EXPECT_EQ(sites.server.requests()[0].user_agent, "kelvo-updater/1.0.1");
}

TEST_F(ReleaseLookupTest, AnythingButATagOnTheServerFallsBackToGitHubSilently) {
  // One GitHub answer serves every case; a result of "v9.9.9" proves that the fallback ran.
  sites.github.page(github_path, 200, sites.github_release_json("v9.9.9", {}));
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, "1.2.3"}, {200, "v"},      {200, "v1."},      {200, "v1..2"}, {200, "v.1"},
      {200, "v1.2-beta"}, {200, "V1.2"}, {200, "v1.0 rc"}, {200, ""},     {404, "v1.2.3"},
      {500, "v1.2.3"},
  };
  for (const auto& c : cases) {
    sites.server.page("/releases/latest.txt", c.status, c.body);
    // Comparing with the count before this case proves that each case asks GitHub exactly once.
    const auto before = sites.github.requests().size();
    auto r = fetch_latest_release(source, UPDATER_USER_AGENT);
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(r->tag, "v9.9.9") << c.body;
    ASSERT_EQ(sites.github.requests().size(), before + 1) << c.body;
    const auto req = sites.github.requests().back();
    EXPECT_EQ(req.path, github_path);
    // The GitHub request must carry the v3 JSON media type and the updater's user agent.
    EXPECT_EQ(req.accept, "application/vnd.github.v3+json");
    EXPECT_EQ(req.user_agent, "kelvo-updater/1.0.1");
  }
  // An unreachable release server, and one whose body passes 10 MiB.
  sites.server.page("/releases/latest.txt", 200, "v1.2.3" + std::string(LATEST_TXT_CAP, ' '));
  // "v1.2.3" plus LATEST_TXT_CAP blanks is 6 bytes over the cap, so the body is refused and the
  // lookup falls back to GitHub.
  EXPECT_EQ(tag(), "v9.9.9");
  // Six tag bytes plus LATEST_TXT_CAP minus 6 blanks is exactly the cap, and that is still
  // accepted.
  sites.server.page("/releases/latest.txt", 200, "v1.2.3" + std::string(LATEST_TXT_CAP - 6, ' '));
  EXPECT_EQ(tag(), "v1.2.3") << "exactly 10 MiB is read";
  testing::RefusingPort refusing;
  // A refused connection to the release server is also a silent fallback, not an error.
  source.server = refusing.origin();
  EXPECT_EQ(tag(), "v9.9.9");
}

TEST_F(ReleaseLookupTest, GitHubAnswers) {
  // The error for a missing release quotes this full URL, so the expected text is built from the
  // fake server's origin.
  const std::string latest = sites.server.origin() + "/releases/latest.txt";
  struct Case {
    int status;
    std::string body;
    // 99 is the asset count written when the optional asset list is absent; a parsed GitHub
    // release always has one.
    std::string result;  // "tag|version|asset count" or the error
  } cases[] = {
      {404, "", "No release information found at " + latest + " or on GitHub repo 'kelvo-dev/kelvo'."},
      {403, "", "GitHub API returned HTTP 403. Please try again later."},
      {500, "", "GitHub API returned HTTP 500. Please try again later."},
      {200, R"({"tag_name":"v2.0.0"})",
       "Failed to parse release metadata: Failed to read JSON: missing field `assets` in struct GitHubRelease"},
      {200, R"({"assets":[]})",
       "Failed to parse release metadata: Failed to read JSON: missing field `tag_name` in struct GitHubRelease"},
      {200, R"({"tag_name":"v2","tag_name":"v3","assets":[]})",
       "Failed to parse release metadata: Failed to read JSON: duplicate field `tag_name` in struct GitHubRelease"},
      {200, R"({"tag_name":"v2","assets":[{"name":"a","name":"b","browser_download_url":"u","size":1}]})",
       "Failed to parse release metadata: Failed to read JSON: duplicate field `name` in struct ReleaseAsset"},
      {200, R"({"tag_name":"v2","assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
       "Failed to parse release metadata: Failed to read JSON: invalid type for `size`: expected an unsigned 64-bit "
       "integer in struct ReleaseAsset"},
      {200, R"({"tag_name":"v2","assets":[{"name":"a","browser_download_url":"u"}]})",
       "Failed to parse release metadata: Failed to read JSON: missing field `size` in struct ReleaseAsset"},
      {200, R"({"tag_name":5,"assets":[]})",
       "Failed to parse release metadata: Failed to read JSON: invalid type for `tag_name`: expected a string in struct "
       "GitHubRelease"},
      {200, R"([])", "Failed to parse release metadata: Failed to read JSON: invalid type: expected struct GitHubRelease"},
      {200, R"({"tag_name":"v2","assets":[]} x)",
       "Failed to parse release metadata: Failed to read JSON: parse error at line 1, column 31: "},
      {200, R"({"tag_name":"  v2.0.0 ","name":null,"assets":[],"extra":1,"extra":2})", "v2.0.0|2.0.0|0"},
      {200, R"({"tag_name":"vv3","published_at":"2026-01-01","assets":[{"name":"a","browser_download_url":"u","size":7,"x":0}]})",
       "vv3|3|1"},
      {200, R"( {"tag_name":"V2.0.0","assets":[]} )", "V2.0.0|V2.0.0|0"},
  };
  for (const auto& c : cases) {
    sites.github.page(github_path, c.status, c.body);
    auto r = fetch_latest_release(source, UPDATER_USER_AGENT);
    const std::string got =
        r ? r->tag + "|" + r->version + "|" + std::to_string(r->assets ? r->assets->size() : 99) : r.error();
    // Only a prefix of the expected length is compared, so parser messages that continue past the
    // shown text, such as the one after "column 31: ", still match.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.body;
  }
  testing::RefusingPort refusing;
  // An unreachable API base yields an error rather than a fallback, because GitHub is the last
  // source asked.
  source.api_base = refusing.origin();
  auto r = fetch_latest_release(source, UPDATER_USER_AGENT);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to connect to GitHub: ")) << r.error();
}

TEST_F(ReleaseLookupTest, GitHubsAnswerIsCappedAsLatestTxtIs) {
  // latest.txt answers 404, so the size limit under test is the one on GitHub's document.
  sites.server.page("/releases/latest.txt", 404, "");
  const std::string doc = R"({"tag_name":"v2.0.0","assets":[]})";
  // The JSON padded with blanks to exactly RELEASE_DOCUMENT_CAP bytes is read; one byte more, on
  // the next page, is refused with the byte count in the message.
  sites.github.page(github_path, 200, doc + std::string(RELEASE_DOCUMENT_CAP - doc.size(), ' '));
  EXPECT_EQ(tag(), "v2.0.0") << "exactly 10 MiB is read";
  sites.github.page(github_path, 200, doc + std::string(RELEASE_DOCUMENT_CAP - doc.size() + 1, ' '));
  EXPECT_EQ(tag(), "error: The release information from GitHub is larger than 10485760 bytes \xe2\x80\x94 refusing "
                   "to read it.");
}

TEST_F(ReleaseLookupTest, AConfiguredBuildIgnoresTheTestSeam) {
  // The environment of a test (or of an attacker) names a loopback server and its own key.
  env_.set("KELVO_RELEASE_SERVER", sites.server.origin());
  env_.set("KELVO_GITHUB_API_BASE", sites.github.origin());
  env_.set("KELVO_RELEASE_PUBLIC_KEY", test::ReleaseKey().public_hex());
  env_.set("KELVO_RELEASE_REPOSITORY", "someone/else");
  // A built-in source with every setting filled; the last field is loopback_seam.
  const ReleaseSource packaged{"https://releases.kelvo.example", "kelvo-dev/kelvo", "https://api.github.example",
                               "https://github.example", sites.key.public_hex(), false};
  struct Case {
    const char* name;
    ReleaseSource built_in;
  } cases[] = {
      {"everything set", packaged},
      {"only a server and a key", {"https://releases.kelvo.example", "", "", "", sites.key.public_hex(), false}},
      {"only the GitHub API", {"", "kelvo-dev/kelvo", "https://api.github.example", "", sites.key.public_hex(), false}},
      {"a key alone", {"", "", "", "", sites.key.public_hex(), false}},
  };
  for (const auto& c : cases) {
    const ReleaseSource got = release_source_for(c.built_in);
    EXPECT_FALSE(got.loopback_seam) << c.name;
    EXPECT_EQ(got.server, c.built_in.server) << c.name;
    EXPECT_EQ(got.api_base, c.built_in.api_base) << c.name;
    EXPECT_EQ(got.repository, c.built_in.repository) << c.name;
    // Compared with sites.key rather than the test::ReleaseKey set in the environment, so a
    // swapped key would fail here.
    EXPECT_EQ(got.public_key, sites.key.public_hex()) << c.name << ": the built-in key stays";
  }
  // A build without any release setting is the tests' build: there the seam applies.
  const ReleaseSource tests_build = release_source_for({});
  EXPECT_TRUE(tests_build.loopback_seam);
  EXPECT_EQ(tests_build.server, sites.server.origin());
}

TEST_F(ReleaseLookupTest, CheckForUpdateComparesWithOurVersion) {
  struct Case {
    std::string tag;
    bool newer;
  } cases[] = {
      {"1.0.1", false},   {"1.0.1-rc1", false}, {"1.0", false},       {"1.0.1.0", true},
      {"1.0.2-rc.1", true}, {"1.0.1-rc.5", true}, {"2", true},         {"01.00.02", true},
      {"18446744073709551616.0.0", false},      {"V2.0.0", false},    {"v1.0.2", true},
  };
  for (const auto& c : cases) {
    sites.github.page(github_path, 200, sites.github_release_json(c.tag, {}));
    auto r = check_for_update(source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.newer) << c.tag;
    if (c.newer) {
      // The value reported for a newer release is the version, which has lost its "v".
      EXPECT_FALSE((*r)->starts_with("v")) << c.tag;
    }
  }
}

TEST_F(ReleaseLookupTest, RedirectsAreFollowedFiveTimesAndOnlyToAllowedAddresses) {
  const std::string origin = sites.server.origin();
  // Builds a chain /hop0 → /hop1 → … → /hop6, where every hop is a redirect on the same loopback
  // origin.
  for (int i = 0; i < 6; ++i) sites.server.redirect("/hop" + std::to_string(i), origin + "/hop" + std::to_string(i + 1));
  sites.server.page("/hop6", 200, "arrived");
  // From /hop1 there are five redirects (1→2 … 5→6), which is the most allowed.
  auto five = updater_get(source, origin + "/hop1", UPDATER_USER_AGENT, std::chrono::seconds(5), 100);
  EXPECT_EQ(five.error, "");
  EXPECT_EQ(five.body, "arrived");
  // From /hop0 there are six, one too many: the call gives an error and status 0 instead of a
  // body.
  auto six = updater_get(source, origin + "/hop0", UPDATER_USER_AGENT, std::chrono::seconds(5), 100);
  EXPECT_EQ(six.error, "more than 5 redirects");
  EXPECT_EQ(six.status, 0);

  sites.server.redirect("/away", "http://example.invalid/kelvo");
  auto away = updater_get(source, origin + "/away", UPDATER_USER_AGENT, std::chrono::seconds(5), 100);
  // A redirect to plain http is refused even when it comes from a permitted loopback page.
  EXPECT_EQ(away.error, "refusing a non-https address: http://example.invalid/kelvo");
  // Without the test seam even loopback must be https.
  source.loopback_seam = false;
  auto plain = updater_get(source, origin + "/hop6", UPDATER_USER_AGENT, std::chrono::seconds(5), 100);
  EXPECT_EQ(plain.error, "refusing a non-https address: " + origin + "/hop6");
}

TEST_F(ReleaseLookupTest, TheBuildSettingsAreEmptyAndTheSeamTakesOnlyLoopback) {
  ReleaseSource built = release_source();
  // Checked only when no public key is compiled in; a build with a key may be configured.
  if (std::string_view(build_settings::RELEASE_PUBLIC_KEY).empty()) {
    EXPECT_FALSE(is_configured(built));
  }
  EXPECT_FALSE(built.loopback_seam);
  // Only a loopback server activates the seam; this https host is ignored, so even with a key set
  // the source is not configured.
  env_.set("KELVO_RELEASE_SERVER", "https://releases.example");  // not loopback: ignored
  env_.set("KELVO_RELEASE_PUBLIC_KEY", sites.key.public_hex());
  EXPECT_FALSE(is_configured(release_source()));
  env_.set("KELVO_RELEASE_SERVER", sites.server.origin());
  ReleaseSource seam = release_source();
  EXPECT_TRUE(is_configured(seam));
  EXPECT_TRUE(seam.loopback_seam);
  EXPECT_EQ(seam.server, sites.server.origin());
  // The seam sets only the server, and api_base stays empty, so no GitHub fallback is configured
  // through the environment.
  EXPECT_EQ(seam.api_base, "");
}

}  // namespace
}  // namespace kelvo::install
