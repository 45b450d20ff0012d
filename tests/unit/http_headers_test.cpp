#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace corvane::net {
namespace {

// A lookup finds a field exactly when the name it asks for has the stored
// field's canonical form.
TEST(HeaderLookup, MatchesTheCanonicalFormOfTheName) {
  struct Case {
    std::string_view stored;
    std::string_view asked;
    bool found;
  };
  const Case cases[] = {
      {"content-type", "Content-Type", true},
      {"Content-Type", "CONTENT-TYPE", true},
      {"x-tunnel-request-id", "X-Tunnel-Request-ID", true},
      {"Content-Type", "Content-Typ", false},
      {"Content-Type", "Content_Type", false},
      {"X@Y", "x`y", false},             // same bits apart from 0x20, but not letters
      {"Bad Name", "Bad Name", true},    // not a token: stored and matched as it is
      {"Bad Name", "bad name", false},
      {"Bad Name", "BAD NAME", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.asked));
    Headers h;
    h.add(c.stored, "v");
    EXPECT_EQ(h.contains(c.asked), c.found);
    EXPECT_EQ(h.get(c.asked), c.found ? "v" : "");
    EXPECT_EQ(h.values(c.asked).size(), c.found ? 1u : 0u);
    EXPECT_EQ(h.contains(canonicalHeaderKey(c.asked)), c.found);
    h.remove(c.asked);
    EXPECT_EQ(h.empty(), c.found);
  }
}

// Every byte against the token characters of RFC 9110, spelled out here on their own.
TEST(HeaderNames, TokenCharactersAreExactlyTheRFCs) {
  const std::string_view tchar =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool token = tchar.find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(isToken(one), token) << "byte " << b;
    // A name with a byte outside the set is kept as it came, never case-mapped.
    const std::string name = "ab" + one + "cd";
    EXPECT_EQ(canonicalHeaderKey(name) == name, !token) << "byte " << b;
  }
}

}  // namespace
}  // namespace corvane::net
