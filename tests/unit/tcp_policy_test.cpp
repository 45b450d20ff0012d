#include "relay/tcp_policy.hpp"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

TEST(TCPTargetText, MessageTargetTrimmedElseConfigured) {
  EXPECT_EQ(tcpTargetText(" tcp://db:5432 \n", "http://cfg"), "tcp://db:5432");
  EXPECT_EQ(tcpTargetText("  ", " http://localhost:3000"), " http://localhost:3000");
  EXPECT_EQ(tcpTargetText("", "http://localhost:3000"), "http://localhost:3000");
}

TEST(TCPAddress, DefaultPortsByScheme) {
  struct Case {
    const char* scheme;
    const char* hostPort;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https", "localhost", "localhost", "443"},
      {"WSS", "localhost", "localhost", "443"},
      {"wss", "localhost", "localhost", "443"},
      {"tcp", "localhost", "localhost", "80"},
      {"http", "localhost", "localhost", "80"},
      {"", "localhost", "localhost", "80"},
      {"localhost", "", "", "80"},  // "localhost:5432" reads as a scheme: local host, port 80
      {"http", "localhost:5432", "localhost", "5432"},
      {"https", "10.0.0.1:8443", "10.0.0.1", "8443"},
      {"http", "[::1]:5432", "::1", "5432"},
      {"https", "[::1]", "::1", "443"},  // an IPv6 literal without port gets the default too
      {"http", "[fe80::1]", "fe80::1", "80"},
  };
  for (const auto& c : cases) {
    auto a = tcpAddressFor(c.scheme, c.hostPort);
    EXPECT_EQ(a.host, c.host) << c.scheme << " " << c.hostPort;
    EXPECT_EQ(a.port, c.port) << c.scheme << " " << c.hostPort;
  }
}

}  // namespace
}  // namespace corvane::relay
