#include "relay/target_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using ::testing::HasSubstr;

TEST(FormTargetURL, JoinsTheBaseAndThePath) {
  struct Case {
    const char* message;
    const char* configured;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:8080/", "/api/items?page=2", "http://127.0.0.1:8080/api/items?page=2"},
      {" http://10.0.0.5:9000// ", "http://ignored", "/x", "http://10.0.0.5:9000/x"},
      {"   ", "http://127.0.0.1:8080", "/x", "http://127.0.0.1:8080/x"},
      {"http://svc/base/", "http://ignored", "/items", "http://svc/base/items"},
      {"http://svc", "http://ignored", "", "http://svc"},
      {"\t\n", " http://cfg/ ", "/p", " http://cfg/ /p"},  // the configured value is not trimmed
      {"", "", "", ""},
      // A query on the base.
      {"http://svc/api", "", "?q=1", "http://svc/api?q=1"},
      {"http://svc", "", "?next=@evil:9/x", "http://svc?next=@evil:9/x"},
      // Forms that look like another host but stay on the base's host and port.
      {"http://svc:8080", "", "//evil.example/x", "http://svc:8080//evil.example/x"},
      {"http://svc:8080", "", "/@127.0.0.1:9/secret", "http://svc:8080/@127.0.0.1:9/secret"},
      {"http://svc", "", "/\\evil.example", "http://svc/\\evil.example"},
      {"http://svc", "", "/%2F%2Fevil.example/x", "http://svc/%2F%2Fevil.example/x"},
      {"http://[::1]:8080", "", "/x?y=[::2]:9", "http://[::1]:8080/x?y=[::2]:9"},
      {"https://[fe80::1%25eth0]", "", "/x", "https://[fe80::1%25eth0]/x"},
      // A base that does not parse is left to the caller's parser and its error text.
      {"http://[::1", "", "/", "http://[::1/"},
  };
  for (const auto& c : cases) {
    Result<std::string> url = formTargetURL(c.message, c.configured, c.path);
    ASSERT_TRUE(url.ok()) << c.path << ": " << url.error().message;
    EXPECT_EQ(*url, c.want) << "message=" << c.message << " path=" << c.path;

    // The parsed form is the parser's own result for that URL, its error included.
    Result<TargetURL> target = parseTargetURL(c.message, c.configured, c.path);
    ASSERT_TRUE(target.ok()) << c.path;
    EXPECT_EQ(target->text, c.want);
    Result<net::URL> direct = net::parseURL(c.want);
    auto shown = [](const Result<net::URL>& u) { return u.ok() ? u->toString() : u.error().message; };
    EXPECT_EQ(shown(target->parsed), shown(direct)) << c.want;
  }
}

TEST(FormTargetURL, RefusesAPathThatLeadsElsewhere) {
  struct Case {
    const char* base;
    const char* path;
  };
  const Case cases[] = {
      {"http://svc", "@127.0.0.1:9/secret"},   // the base's host would become user information
      {"http://svc:8080", "@[::1]:9/secret"},
      {"http://[::1]:8080", "@[::2]/x"},
      {"http://127.0.0.1", ":6379/"},          // another port
      {"http://[::1]", ":6379/"},
      {"http://svc", ".evil.example/x"},       // another host name
      {"http://svc", "items"},                 // no separator: "http://svcitems"
      {"http://svc", "\\@evil.example/x"},
      {"http://svc", "%40evil.example/x"},
      {"http://svc", "%2F%2Fevil.example/x"},
      {"http://svc", "#@evil/x"},
      {"http:", "//evil.example/x"},           // a base without authority gains one
      {"", "//evil.example/x"},
  };
  for (const auto& c : cases) {
    Result<std::string> url = formTargetURL(c.base, "", c.path);
    if (url.ok()) {
      ADD_FAILURE() << c.base << " + " << c.path << " was accepted as " << *url;
      continue;
    }
    EXPECT_THAT(url.error().message, HasSubstr("invalid path")) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace corvane::relay
