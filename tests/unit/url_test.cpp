#include <gtest/gtest.h>

#include "net/url.hpp"

namespace corvane::net {
namespace {

struct URLCase {
  const char* input;
  const char* scheme;
  const char* hostPort;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  uint16_t effectivePort;
  const char* target;
};

TEST(ParseURL, SplitsAbsoluteURLs) {
  const URLCase cases[] = {
      {"http://127.0.0.1:8080/api/items?page=2", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "/api/items", "page=2", 8080, "/api/items?page=2"},
      {"HTTPS://Svc.Example", "https", "Svc.Example", "Svc.Example", "", "", "", 443, "/"},
      {"http://[::1]:9000/x", "http", "[::1]:9000", "::1", "9000", "/x", "", 9000, "/x"},
      {"https://[fe80::1]/", "https", "[fe80::1]", "fe80::1", "", "/", "", 443, "/"},
      {"http://svcitems", "http", "svcitems", "svcitems", "", "", "", 80, "/"},
      {"ws://svc/a%20b?x=1#frag", "ws", "svc", "svc", "", "/a%20b", "x=1", 80, "/a%20b?x=1"},
      {"http://svc/a b?q=c d", "http", "svc", "svc", "", "/a b", "q=c d", 80, "/a%20b?q=c%20d"},
      {"http://user:secret@svc:81/", "http", "svc:81", "svc", "81", "/", "", 81, "/"},
      {"gopher://svc:70", "gopher", "svc:70", "svc", "70", "", "", 70, "/"},
      {"unknown://svc", "unknown", "svc", "svc", "", "", "", 0, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<URL> u = parseURL(c.input);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hostPort, c.hostPort);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->effectivePort(), c.effectivePort);
    EXPECT_EQ(u->requestTarget(), c.target);
  }
}

TEST(ParseURL, KeepsTextForReassembly) {
  for (const char* text : {"http://svc:8080/a?b=c#d", "https://u:p@[::1]:443/x?", "/relative/path?x", "svc/items"}) {
    Result<URL> u = parseURL(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->toString(), text);
  }
  Result<URL> u = parseURL("http://user:secret@svc/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->redacted(), "http://user:xxxxx@svc/");
  EXPECT_EQ(u->userinfo, "user:secret");
}

TEST(ParseURL, RejectsMalformedInputWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://svc:port/x", R"(parse "http://svc:port/x": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://sv c/", R"(parse "http://sv c/": invalid character " " in host name)"},
      {"http://svc/%zz", R"(parse "http://svc/%zz": invalid URL escape "%zz")"},
      {"http://svc/a%2", R"(parse "http://svc/a%2": invalid URL escape "%2")"},
      {"://svc", R"(parse "://svc": missing protocol scheme)"},
      {"http://svc/\n", R"(parse "http://svc/\n": net/url: invalid control character in URL)"},
      {"1http:x", R"(parse "1http:x": first path segment in URL cannot contain colon)"},
      {"http://u:secret@[::1", R"(parse "http://u:xxxxx@[::1": missing ']' in host)"},
  };
  for (const auto& [input, want] : cases) {
    Result<URL> u = parseURL(input);
    ASSERT_FALSE(u.ok()) << input;
    EXPECT_EQ(u.error().message, want);
  }
}

}  // namespace
}  // namespace corvane::net
