#include "net/tcp_dial.hpp"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

TEST(LiteralEndpoint, OnlyIPLiteralsWithNumericPortsSkipTheLookup) {
  struct Case {
    const char* host;
    const char* port;
    const char* endpoint;  // nullptr: needs a lookup
  };
  const Case cases[] = {
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"::1", "443", "[::1]:443"},
      {"fe80::1%lo", "80", "[fe80::1%lo]:80"},
      {"localhost", "80", nullptr},
      {"db.internal", "5432", nullptr},
      {"127.0.0.1", "http", nullptr},
      {"127.0.0.1", "", nullptr},
      {"127.0.0.1", "65536", nullptr},
      {"127.0.0.1", "80x", nullptr},
      {"127.1", "80", nullptr},  // getaddrinfo's shorthand stays with getaddrinfo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    auto found = literalEndpoint(c.host, c.port);
    if (!c.endpoint) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    std::ostringstream text;
    text << found->begin()->endpoint();
    EXPECT_EQ(text.str(), c.endpoint);
    EXPECT_EQ(found->begin()->host_name(), c.host);
  }
}

}  // namespace
}  // namespace corvane::net
