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

}  // namespace
}  // namespace corvane::net
