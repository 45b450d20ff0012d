#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "protocol/base64.hpp"

namespace corvane::net {
namespace {

// Basic credentials are user ":" password, the colon also without a password.
TEST(ProxyFor, CredentialsAreUserColonPassword) {
  struct Case {
    const char* setting;
    const char* credentials;  // before base64; nullptr: no Proxy-Authorization
  };
  const Case cases[] = {
      {"http://u:p@proxy:3128", "u:p"},
      {"http://alice@proxy:3128", "alice:"},
      {"http://alice:@proxy:3128", "alice:"},
      {"http://u%3Ax:p%40s%3A@proxy:3128", "u:x:p@s:"},
      {"http://@proxy:3128", ":"},
      {"http://proxy:3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string setting = c.setting;
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HTTPS_PROXY") return setting;
      return std::nullopt;
    };
    auto found = proxyFor("wss", "gateway.example", "443", env);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->host, "proxy");
    EXPECT_EQ((*found)->authorization,
              c.credentials ? "Basic " + protocol::base64::encode(c.credentials) : std::string());
  }
}

}  // namespace
}  // namespace corvane::net
