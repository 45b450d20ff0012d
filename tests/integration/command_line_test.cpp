// The binary's command line: mode choice, fatal texts and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/agent_harness.hpp"
#include "cli/usage.hpp"
#include "fixtures/fake_gateway.hpp"
#include "support/child_process.hpp"

namespace corvane::testing {
namespace {

using ::testing::MatchesRegex;

// Arguments given after the binary, and a text that some output line must contain.
struct FatalCase {
  std::vector<std::string> args;
  std::string message;
};

// Each case runs the binary in a fresh directory and expects exit status 1 and a timestamped line
// holding the message. The "load config failed: " cases give only that prefix, so any reason after
// it matches.
TEST(CommandLine, FatalMessagesExitWithStatus1) {
  TempDir dir;
  const std::vector<FatalCase> cases = {
      {{"start"}, "unknown command: start (use: run | service)"},
      {{""}, "unknown command:  (use: run | service)"},
      {{"Help"}, "unknown command: Help (use: run | service)"},
      {{"service"}, "service command required: install|uninstall|start|stop|restart"},
      {{"run", "-config", "missing.json"}, "load config failed: "},
      {{"--config=missing.json"}, "load config failed: "},
      {{"run", "-x", "-config", "ok.json"}, "load config failed: "},  // -x stops parsing: config.json is read
  };
  // Only ok.json exists, so the last case can fail only by reading the default file instead of the
  // one named after "-x".
  dir.write("ok.json", configJSON("ws://127.0.0.1:1/"));
  for (const auto& c : cases) {
    AgentProcess p(CORVANE_BINARY, c.args, dir.path());
    auto status = p.waitExit();
    ASSERT_TRUE(status) << c.message;
    EXPECT_EQ(*status, 1) << c.message;
    auto line = p.waitForLine(c.message);
    ASSERT_TRUE(line) << "missing: " << c.message << "\n" << p.output();
    // The fatal text comes through the logger, with its date and time prefix.
    EXPECT_THAT(*line, MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*)"));
  }
}

// version and help print to standard output alone and exit 0; the
// configuration is not read while the build carries a version.
TEST(CommandLine, VersionAndHelpPrintAndExit0) {
  TempDir dir;
  const std::string usage = std::string(cli::usageText());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"version"}, std::string(CORVANE_BUILD_VERSION) + "\n"},
      {{"version", "-config", "missing.json"}, std::string(CORVANE_BUILD_VERSION) + "\n"},
      {{"help"}, usage},
      {{"help", "extra"}, usage},
  };
  // With an empty build version the version cases would expect a bare newline.
  ASSERT_FALSE(std::string(CORVANE_BUILD_VERSION).empty());
  for (const auto& [args, expected] : cases) {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    // The output is compared whole, so nothing besides the expected text may be printed.
    ASSERT_EQ(p.waitForExit(std::chrono::seconds(10)), 0) << args[0] << p.output();
    EXPECT_EQ(p.output(), expected) << args[0];
  }
}

TEST(CommandLine, DebugFlagTurnsOnDebugLines) {
  FakeGateway gateway;
  TempDir dir;
  dir.write("config.json", configJSON(gateway.url()));
  {
    // "-d" with no command still starts the agent. The run loop line shows the target and the
    // heartbeat and timeout that configJSON leaves at their defaults.
    AgentProcess p(CORVANE_BINARY, {"-d"}, dir.path());
    ASSERT_TRUE(p.waitForLine("debug mode enabled"));
    ASSERT_TRUE(p.waitForLine("[debug] run loop target=http://127.0.0.1:9 heartbeat=20s timeout=30s"));
  }
  {
    AgentProcess p(CORVANE_BINARY, {"run", "-d", "false"}, dir.path());  // "false" ends parsing; debug stays on
    ASSERT_TRUE(p.waitForLine("debug mode enabled"));
  }
  {
    // A flag after a positional argument is not parsed, so debug stays off. Waiting for auth shows
    // the agent is running before the output is checked for debug lines.
    AgentProcess p(CORVANE_BINARY, {"run", "extra", "-d"}, dir.path());
    ASSERT_TRUE(p.waitForLine("connecting to gateway: "));
    ASSERT_TRUE(gateway.nextOfType("auth"));
    EXPECT_EQ(p.output().find("[debug]"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::testing
