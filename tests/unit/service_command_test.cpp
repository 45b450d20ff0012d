// "corvane service <action> [flags]" as the service manager receives it: the
// registered names and arguments, and the errors the user sees.
#include "cli/service_commands.hpp"
#include "service_fakes.hpp"
#include "update/executable_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using service::ManagerKind;
using service::testing::FakeRunner;
using service::testing::readFile;
using service::testing::TempRoot;

std::string cwd() { return std::filesystem::current_path().string(); }

// The ExecStart= line systemd would get for this executable and these arguments.
std::string execStart(const std::vector<std::string>& args) {
  std::string line = "ExecStart=\"" + update::ResolveExecutablePath().value() + "\"";
  for (const std::string& a : args) line += " \"" + a + "\"";
  return line;
}

TEST(ServiceCommandTest, RegisteredDefinitionFollowsTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string unit;  // file name under /etc/systemd/system
    std::vector<std::string> registered;
  };
  const std::vector<Case> cases = {
      {{"install"},
       "Corvane.service",
       {"-config", cwd() + "/config.json", "-service-name", "Corvane", "-display-name", "Corvane"}},
      {{"install", "-service-name", ""},
       "Corvane.service",
       {"-config", cwd() + "/config.json", "-service-name", "Corvane", "-display-name", "Corvane"}},
      {{"install", "-service-name", "Edge"},
       "Edge.service",
       {"-config", cwd() + "/config.json", "-service-name", "Edge", "-display-name", "Corvane"}},
      {{"install", "--service-name=Edge", "-display-name="},
       "Edge.service",
       {"-config", cwd() + "/config.json", "-service-name", "Edge", "-display-name", "Edge"}},
      {{"install", "-d", "-config", "sub/../cfg.json", "--debug"},
       "Corvane.service",
       {"-config", cwd() + "/cfg.json", "-service-name", "Corvane", "-display-name", "Corvane"}},
      {{"install", "-config", "/etc//corvane/./agent.json/"},
       "Corvane.service",
       {"-config", "/etc/corvane/agent.json", "-service-name", "Corvane", "-display-name", "Corvane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempRoot root;
    FakeRunner runner;
    Status s = runServiceAction(c.args, service::Host{root.path(), &runner, ManagerKind::Systemd});
    ASSERT_TRUE(s.ok()) << s.error().message;
    const std::string unit = readFile(root / ("etc/systemd/system/" + c.unit));
    EXPECT_THAT(unit, ::testing::HasSubstr(execStart(c.registered) + "\n"));
    EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("debug")));
    ASSERT_FALSE(runner.calls.empty());
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"systemctl", "enable", c.unit}));
  }
}

TEST(ServiceCommandTest, ErrorsTheUserSees) {
  TempRoot root;
  FakeRunner runner;
  const service::Host host{root.path(), &runner, ManagerKind::Systemd};
  const std::string unit = (root / "etc/systemd/system/Corvane.service").string();

  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {{}, "service command required: install|uninstall|start|stop|restart"},
      {{"-config", "cfg.json", "install"}, "Failed to -config Corvane: Unknown action -config"},
      {{"status"}, "Failed to status Corvane: Unknown action status"},
      {{"status", "-display-name", "Edge agent"}, "Failed to status Edge agent: Unknown action status"},
      {{"install", "-service-name", "../evil"},
       "invalid service name \"../evil\": only letters, digits and . _ @ - are allowed"},
      {{"install"}, ""},
      {{"install", "-d"}, "Failed to install Corvane: Init already exists: " + unit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Status s = runServiceAction(c.args, host);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::cli
