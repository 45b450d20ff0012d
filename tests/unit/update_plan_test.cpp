#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/trim_space.hpp"
#include "update/manifest.hpp"
#include "update/plan.hpp"

namespace corvane::update {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimUnicodeSpace(" \t\r\n\v\f x y \n"), "x y");
  EXPECT_EQ(trimUnicodeSpace("\u00a0\u3000\u2028\u200a\u0085x\u202f\u205f\u1680\u2000"), "x");
  EXPECT_EQ(trimUnicodeSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not white space
  EXPECT_EQ(trimUnicodeSpace(" \xa0x\xc2"), "\xa0x\xc2");         // broken UTF-8 stops the trim
  EXPECT_EQ(trimUnicodeSpace(" \u3000 "), "");
  EXPECT_EQ(trimUnicodeSpace("\xe0\x82\xa0x\xe0\x82\x85"),
            "\xe0\x82\xa0x\xe0\x82\x85");  // overlong forms are not
}

Manifest manifestFromJSON(std::string_view json) {
  auto m = ParseManifest(json);
  EXPECT_TRUE(m.ok()) << json << ": " << m.error().message;
  return m.ok() ? std::move(m).value() : Manifest{};
}

TEST(ParseManifest, ReadsTheStableRelease) {
  Manifest m = manifestFromJSON(R"({"beta":{"version":"9"},"stable":{"version":"1.2.0",
      "published_at":"2024-05-01T00:00:00Z","min_supported_version":"1.0.0","extra":[1,{"a":null}],
      "platforms":{"linux-amd64":{"url":"https://u/b","sha256":"AB","size":3},
                   "darwin-arm64":{"url":"x","sha256":"y"}}}})");
  EXPECT_EQ(m.Stable.Version, "1.2.0");
  EXPECT_EQ(m.Stable.PublishedAt, "2024-05-01T00:00:00Z");
  EXPECT_EQ(m.Stable.MinSupportedVersion, "1.0.0");
  ASSERT_EQ(m.Stable.Platforms.size(), 2u);
  EXPECT_EQ(m.Stable.Platforms.at("linux-amd64"), (Binary{"https://u/b", "AB"}));
}

TEST(ParseManifest, ReadsOnlyTheFirstValue) {
  for (const char* body :
       {R"({"stable":{"version":"2"}} {"stable":{"version":"3"}})", R"({"stable":{"version":"2"}}garbage{{{)",
        "{\"stable\":{\"version\":\"2\"}}\n\x01\xff"}) {
    EXPECT_EQ(manifestFromJSON(body).Stable.Version, "2") << body;
  }
}

TEST(ParseManifest, NullsLeaveFieldsEmpty) {
  for (const char* body : {"null", R"({"stable":null})", R"({"stable":{"platforms":null,"version":null}})"}) {
    Manifest m = manifestFromJSON(body);
    EXPECT_EQ(m.Stable.Version, "") << body;
    EXPECT_TRUE(m.Stable.Platforms.empty()) << body;
  }
  Manifest m = manifestFromJSON(R"({"stable":{"platforms":{"linux-amd64":null}}})");
  EXPECT_EQ(m.Stable.Platforms.at("linux-amd64"), Binary{});
}

TEST(ParseManifest, FailsOnBadInput) {
  const char* bodies[] = {
      "",
      "   ",
      R"({"stable":)",
      R"({"stable":{"version":1}})",
      R"({"stable":{"version":true}})",
      R"({"stable":[]})",
      R"({"stable":{"platforms":"linux-amd64"}})",
      R"({"stable":{"platforms":{"linux-amd64":[]}}})",
      R"({"stable":{"platforms":{"linux-amd64":{"sha256":5}}}})",
      R"({"stable":{"min_supported_version":{}}})",
      "[]",
      "\"text\"",
      "{'stable':{}}",
  };
  for (const char* body : bodies) EXPECT_FALSE(ParseManifest(body).ok()) << body;
}

TEST(ManifestDecoder, StopsWhenTheFirstValueIsComplete) {
  ManifestDecoder decoder;
  ASSERT_TRUE(decoder.feed(R"({"stable":{"vers)").ok());
  EXPECT_FALSE(decoder.complete());
  ASSERT_TRUE(decoder.feed(R"(ion":"4"}})").ok());
  EXPECT_TRUE(decoder.complete());
  ASSERT_TRUE(decoder.feed("not json").ok());
  auto m = decoder.finish();
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->Stable.Version, "4");
}

TEST(ManifestDecoder, RefusesAnOversizedValue) {
  ManifestDecoder decoder;
  ASSERT_TRUE(decoder.feed(R"({"pad":")").ok());
  std::string chunk(64 * 1024, 'a');
  Status last;
  for (size_t fed = 0; fed <= kMaxManifestBytes && last.ok(); fed += chunk.size()) last = decoder.feed(chunk);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message, "manifest is larger than 4194304 bytes");
}

// Text that is not valid UTF-8, and the escape of a lone UTF-16 surrogate (what
// JavaScript writes for a cut emoji), become U+FFFD instead of failing the manifest,
// whether the body comes whole or a byte at a time.
TEST(ManifestDecoder, ReadsBrokenTextAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Row {
    std::string body;
    std::string publishedAt;
  };
  const Row rows[] = {
      {"{\"stable\":{\"notes\":\"caf\xe9\",\"version\":\"1.3.0\"}}", ""},
      {"{\"stable\":{\"published_at\":\"x\xffy\"}}", "x" + fffd + "y"},
      {R"({"notes":"\udc00","stable":{"version":"1.3.0"}})", ""},
      {R"({"stable":{"published_at":"\ud800"}})", fffd},
      {R"({"stable":{"published_at":"\ud800\u0041\ud83d\ude00\\ud800"}})", fffd + "A\xf0\x9f\x98\x80\\ud800"},
      {R"({"stable":{"published_at":"\ud83d"}} "\ud800)", fffd},  // what follows is never read
  };
  for (const Row& row : rows) {
    for (size_t piece : {row.body.size(), size_t{1}}) {
      ManifestDecoder decoder;
      Status fed;
      for (size_t at = 0; at < row.body.size() && fed.ok() && !decoder.complete(); at += piece)
        fed = decoder.feed(std::string_view(row.body).substr(at, piece));
      ASSERT_TRUE(fed.ok()) << row.body << ": " << fed.error().message;
      auto m = decoder.finish();
      ASSERT_TRUE(m.ok()) << row.body << " in pieces of " << piece << ": " << m.error().message;
      EXPECT_EQ(m->Stable.PublishedAt, row.publishedAt) << row.body << " in pieces of " << piece;
      if (row.publishedAt.empty()) {
        EXPECT_EQ(m->Stable.Version, "1.3.0") << row.body;
      }
    }
  }
  // A syntax error still fails the manifest, lone surrogate or not.
  EXPECT_FALSE(ParseManifest(R"({"stable":{"published_at":"\ud800",})").ok());
}

// A manifest with one stable release for linux-amd64.
Manifest manifest(std::string version, std::string url, std::string sha, std::string minSupported = "") {
  Manifest m;
  m.Stable.Version = std::move(version);
  m.Stable.MinSupportedVersion = std::move(minSupported);
  m.Stable.Platforms["linux-amd64"] = Binary{std::move(url), std::move(sha)};
  return m;
}

TEST(BuildPlan, FailsWithTheFirstFailingCheck) {
  Manifest noStable =
      manifestFromJSON(R"({"beta":{"version":"2","platforms":{"linux-amd64":{"url":"u","sha256":"s"}}}})");
  Manifest nullEntry = manifestFromJSON(R"({"stable":{"version":"2","platforms":{"linux-amd64":null}}})");
  Manifest otherPlatform =
      manifestFromJSON(R"({"stable":{"platforms":{"Linux-amd64":{"url":"u","sha256":"s"}}}})");
  Manifest nullBody = manifestFromJSON("null");
  Manifest good = manifest("2.0.0", "https://u", "ab");
  Manifest blankVersion = manifest(" \t", "", "");
  Manifest blankURL = manifest("2", "  ", "ab");
  Manifest blankSHA = manifest("2", "https://u", "\u00a0");
  struct Case {
    const char* name;
    const Manifest* manifest;
    std::string channel;
    std::string want;
  } cases[] = {
      {"no manifest beats a bad channel", nullptr, "beta", "manifest is nil"},
      {"channel is checked before the platform", &noStable, "beta", "unsupported channel: beta"},
      {"letter case counts", &good, "Stable", "unsupported channel: Stable"},
      {"blanks are not removed", &good, " stable ", "unsupported channel:  stable "},
      {"release under another key", &noStable, "", "no binary for platform linux-amd64"},
      {"null body", &nullBody, "stable", "no binary for platform linux-amd64"},
      {"platform key is exact", &otherPlatform, "", "no binary for platform linux-amd64"},
      {"platform before version", &otherPlatform, "", "no binary for platform linux-amd64"},
      {"version before url", &blankVersion, "", "manifest missing target version"},
      {"blank url", &blankURL, "", "manifest missing url or sha256 for platform linux-amd64"},
      {"blank sha256", &blankSHA, "", "manifest missing url or sha256 for platform linux-amd64"},
      {"null platform entry", &nullEntry, "", "manifest missing url or sha256 for platform linux-amd64"},
  };
  for (const auto& c : cases) {
    auto plan = BuildPlan("1.0.0", c.channel, false, c.manifest);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().message, c.want) << c.name;
  }
}

TEST(BuildPlan, FillsTrimmedFields) {
  Manifest m = manifest(" \tv2.0.0\u3000", " https://example.test/corvane \n", " ABCDEF ", "\u00a01.5 ");
  m.Stable.PublishedAt = " 2024-01-02 ";
  auto plan = BuildPlan("  2.0.0\n", "", false, &m);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  Plan want{"stable", "linux-amd64", "2.0.0", "v2.0.0", "2024-01-02", "1.5", "https://example.test/corvane",
            "ABCDEF", false,         false};
  EXPECT_EQ(*plan, want);
}

TEST(BuildPlan, DecidesUpdateAndForceIndependently) {
  struct Case {
    const char* current;
    const char* target;
    const char* minSupported;
    bool disableForce;
    bool wantUpdate;
    bool wantForce;
  } cases[] = {
      {"1.0.0", "1.5.0", "1.2.0", false, true, true},  {"1.0.0", "1.5.0", "1.2.0", true, true, false},
      {"1.0.0", "0.9.0", "1.1.0", false, false, true}, {"1.2.3", "1.2.3-hotfix", "", false, false, false},
      {"2.0.0", "1.0.0", "", false, false, false},     {"1.3.0", "1.5.0", "1.2.0", false, true, false},
      {"1.2.0", "1.5.0", "1.2.0", false, true, false}, {"", "0.0.1", "", false, true, false},
      {"", "0.0.0", "0.0", false, false, false},       {"1.0.0", "1.5.0", "  ", false, true, false},
  };
  for (const auto& c : cases) {
    Manifest m = manifest(c.target, "u", "s", c.minSupported);
    auto plan = BuildPlan(c.current, "stable", c.disableForce, &m);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->UpdateAvailable, c.wantUpdate) << c.current << " -> " << c.target;
    EXPECT_EQ(plan->ForceRequired, c.wantForce) << c.current << " min " << c.minSupported;
  }
}

}  // namespace
}  // namespace corvane::update
