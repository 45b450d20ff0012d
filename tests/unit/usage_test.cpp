#include <gtest/gtest.h>

#include <string>

#include "cli/usage.hpp"
#include "common/build_version.hpp"

namespace corvane {
namespace {

TEST(RuntimeVersion, BuildVersionElseConfiguredOneTrimmed) {
  struct Case {
    std::string build, configured, expected;
  };
  for (const auto& c : std::vector<Case>{{"1.0.0", "0.1.0", "1.0.0"},
                                         {" 2.3.4\n", "0.1.0", "2.3.4"},
                                         {"", " 0.1.0 ", "0.1.0"},
                                         {" \t", "0.9.0", "0.9.0"},
                                         {"", "", ""}}) {
    EXPECT_EQ(runtimeVersion(c.build, c.configured), c.expected) << c.build << "|" << c.configured;
  }
}

TEST(Usage, NamesEveryCommandFlagAndConfigurationKey) {
  const std::string text(cli::usageText());
  for (const char* word : {"corvane [run]", "corvane service ACTION", "corvane version", "corvane help",
                           "-config FILE", "-d, -debug", "-service-name NAME", "-display-name NAME",
                           "gateway_ws_url", "tunnel_token", "target_url", "heartbeat_seconds",
                           "request_timeout_seconds", "agent_version", "agent_label", "auto_update_enabled",
                           "auto_update_on_start", "auto_update_channel", "update_manifest_url",
                           "update_check_interval_minutes", "disable_force_update", "target_keep_alive",
                           "metrics_address"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace corvane
