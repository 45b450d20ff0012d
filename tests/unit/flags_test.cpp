#include <gtest/gtest.h>

#include "cli/flags.hpp"

namespace corvane::cli {
namespace {

struct FlagCase {
  std::vector<std::string> args;
  std::string config;
  bool debug;
  std::string serviceName = "Corvane";
  std::string displayName = "Corvane";
};

TEST(ParseServiceOptions, QuirksTable) {
  const std::vector<FlagCase> cases = {
      {{}, "config.json", false},
      {{"-d"}, "config.json", true},
      {{"--debug"}, "config.json", true},
      {{"--config=/etc/agent.json"}, "/etc/agent.json", false},
      {{"-config", "other.json"}, "other.json", false},
      {{"-config=a.json", "-config", "b.json"}, "b.json", false},  // later wins
      {{"-x", "-config", "other.json"}, "config.json", false},     // undefined flag stops
      {{"-h", "-d"}, "config.json", false},                        // help is undefined too
      {{"-help"}, "config.json", false},
      {{"-d", "false"}, "config.json", true},  // "false" is a non-flag
      {{"-d=false", "-debug=0"}, "config.json", false},
      {{"-d=maybe", "-config", "x.json"}, "config.json", false},  // bad bool stops
      {{"extra", "-d"}, "config.json", false},                    // stops at extra
      {{"-d", "--", "-config", "x.json"}, "config.json", true},   // "--" ends flags
      {{"-", "-d"}, "config.json", false},                        // lone dash is a non-flag
      {{"---d"}, "config.json", false},                           // bad syntax
      {{"-=x", "-d"}, "config.json", false},
      {{"-config"}, "config.json", false},  // missing value
      {{"-config", "-d"}, "-d", false},     // a value may start with a dash
      {{"-config="}, "", false},
      {{"-debug=true", "-d=F"}, "config.json", true},
      {{"-service-name", "Edge", "--display-name=Edge Box"}, "config.json", false, "Edge", "Edge Box"},
      {{"-service-name="}, "config.json", false, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ServiceOptions opts = parseServiceOptions(c.args);
    EXPECT_EQ(opts.ConfigPath, c.config) << joined;
    EXPECT_EQ(opts.Debug, c.debug) << joined;
    EXPECT_EQ(opts.ServiceName, c.serviceName) << joined;
    EXPECT_EQ(opts.DisplayName, c.displayName) << joined;
  }
}

}  // namespace
}  // namespace corvane::cli
