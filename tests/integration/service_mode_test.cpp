// The built agent as a service: started by a parent named "systemd" it takes
// the service mode; installed as a System V service in a sandbox, its init
// script starts and stops it for real.
#include "common/unique_fd.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

pid_t childPid(AgentProcess& launcher) {
  std::optional<std::string> line = launcher.waitForLine("launcher: child pid ");
  if (!line) return -1;
  return static_cast<pid_t>(std::stol(line->substr(line->find("pid ") + 4)));
}

// The launcher named systemd makes the agent's parent look like the service manager.
AgentProcess underSystemd(const TempDir& dir, const std::filesystem::path& config) {
  return AgentProcess(CORVANE_SYSTEMD_LAUNCHER, {CORVANE_BINARY, "-config", config.string()}, dir.path());
}

TEST(ServiceModeTest, MissingConfigIsLoggedOnceAndTheServiceStaysUpUntilSIGTERM) {
  TempDir dir;
  AgentProcess launcher = underSystemd(dir, dir.path() / "deleted.json");
  const pid_t agent = childPid(launcher);
  ASSERT_GT(agent, 0) << launcher.output();

  ASSERT_TRUE(launcher.waitForLine("load config failed: ")) << launcher.output();
  // In the foreground this would be fatal; the service stays up.
  EXPECT_FALSE(launcher.waitExit(500ms)) << launcher.output();
  EXPECT_EQ(launcher.waitForLine("agent stopped", 0ms), std::nullopt);

  ASSERT_EQ(::kill(agent, SIGTERM), 0);
  EXPECT_EQ(launcher.waitExit(), 0) << launcher.output();
  std::string out = launcher.output();
  size_t first = out.find("load config failed: ");
  EXPECT_EQ(out.find("load config failed: ", first + 1), std::string::npos) << out;
}

class ServiceStopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ServiceStopSignalTest, EndsWithStatusZeroWithoutACloseFrame) {
  FakeGateway gateway;
  TempDir dir;
  const auto config = dir.write("config.json", configJSON(gateway.url()));
  AgentProcess launcher = underSystemd(dir, config);
  const pid_t agent = childPid(launcher);
  ASSERT_GT(agent, 0) << launcher.output();

  ASSERT_TRUE(gateway.nextOfType("auth")) << launcher.output();
  ASSERT_EQ(::kill(agent, GetParam()), 0);

  EXPECT_EQ(launcher.waitExit(), 0) << launcher.output();
  EXPECT_EQ(gateway.waitForDisconnect(), 0) << "the agent sent a close frame";
  EXPECT_THAT(launcher.output(), ::testing::Not(HasSubstr("agent stopped")));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The exiting wrapper: the error's text alone, then status 1. Neither case
// touches the host.
TEST(ServiceCommandProcessTest, FailurePrintsTheErrorAndExitsWith1) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"service", "status"}, "Failed to status Corvane: Unknown action status"},
      {{"service", "install", "-service-name", "../x"},
       "invalid service name \"../x\": only letters, digits and . _ @ - are allowed"},
  };
  for (const auto& [args, message] : cases) {
    AgentProcess p(CORVANE_BINARY, args, dir.path());
    EXPECT_EQ(p.waitExit(), 1) << message;
    EXPECT_TRUE(p.waitForLine(" " + message)) << p.output();
  }
}

// ---- System V install in a mount namespace -------------------------------

// The sandbox: temporary directories mounted over everything the install and
// the init script write (/etc/init.d, /etc/rc?.d, /var/log, /run for the pid
// file), visible only inside the namespace. /run also hides systemd, so the
// agent sees a System V host. Between start and stop the driver waits for a
// line on the FIFO "go".
constexpr const char* kDriver = R"sh(
set -eu
sandbox=$1 binary=$2 config=$3 name=$4
for d in init.d rc0.d rc1.d rc2.d rc3.d rc4.d rc5.d rc6.d; do
    mount --bind "$sandbox/etc/$d" "/etc/$d"
done
mount --bind "$sandbox/var/log" /var/log
mount --bind "$sandbox/run" /run
"$binary" service install -config "$config" -service-name "$name" -d
echo installed >&2
"$binary" service start -service-name "$name"
echo started >&2
read line <"$sandbox/go"
"$binary" service stop -service-name "$name"
echo stopped >&2
"$binary" service uninstall -service-name "$name"
echo uninstalled >&2
)sh";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool unshareWorks(std::string& why) {
  int status = std::system("unshare --mount true >/dev/null 2>&1");
  if (status == 0) return true;
  why = "unshare --mount is not permitted here (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return false;
}

TEST(ServiceSandboxTest, SysVInstallStartStopUninstall) {
  std::string why;
  if (!unshareWorks(why)) GTEST_SKIP() << why;
  for (const char* tool : {"/sbin/initctl", "/sbin/openrc-run"}) {
    if (::access(tool, F_OK) == 0)
      GTEST_SKIP() << tool << " exists: the sandbox would not look like System V";
  }
  if (std::filesystem::read_symlink("/var/run") != "/run") GTEST_SKIP() << "/var/run is not a link to /run";

  const std::string name = "corvane-sandbox-" + std::to_string(::getpid());
  ASSERT_FALSE(std::filesystem::exists("/etc/init.d/" + name));

  FakeGateway gateway;
  TempDir dir;
  const std::filesystem::path sandbox = dir.path() / "sandbox";
  for (const char* d : {"etc/init.d", "etc/rc0.d", "etc/rc1.d", "etc/rc2.d", "etc/rc3.d", "etc/rc4.d",
                        "etc/rc5.d", "etc/rc6.d", "var/log", "run"}) {
    std::filesystem::create_directories(sandbox / d);
  }
  const auto config = dir.write("agent config.json", configJSON(gateway.url()));
  const std::filesystem::path script = sandbox / "etc/init.d" / name;
  const std::filesystem::path pidFile = sandbox / "run" / (name + ".pid");
  const std::filesystem::path go = sandbox / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Read-write: never blocks, and keeps the FIFO's buffer alive until the driver reads it.
  UniqueFd goFd(::open(go.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(goFd.valid());

  AgentProcess driver("/usr/bin/unshare",
                      {"--mount", "--propagation", "private", "/bin/sh", "-c", kDriver, "driver",
                       sandbox.string(), CORVANE_BINARY, config.string(), name},
                      dir.path());
  // Whatever happens below, no agent outlives the test.
  struct Reaper {
    std::filesystem::path pidFile;
    ~Reaper() {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  } reaper{pidFile};

  ASSERT_TRUE(driver.waitForLine("installed")) << driver.output();
  EXPECT_THAT(readFile(script),
              HasSubstr("'-config' '" + config.string() + "' '-service-name' '" + name + "'"));
  EXPECT_THAT(readFile(script), ::testing::Not(HasSubstr("'-d'")));
  EXPECT_EQ(std::filesystem::read_symlink(sandbox / "etc/rc3.d" / ("S50" + name)), "../init.d/" + name);
  EXPECT_EQ(std::filesystem::read_symlink(sandbox / "etc/rc6.d" / ("K02" + name)), "../init.d/" + name);
  EXPECT_FALSE(std::filesystem::exists("/etc/init.d/" + name)) << "the install reached the host";

  ASSERT_TRUE(driver.waitForLine("started")) << driver.output();
  ASSERT_TRUE(gateway.nextOfType("auth"))
      << driver.output() << readFile(sandbox / "var/log" / (name + ".err"));
  EXPECT_TRUE(std::filesystem::exists(pidFile));

  ASSERT_EQ(::write(goFd.get(), "go\n", 3), 3);
  ASSERT_TRUE(driver.waitForLine("stopped")) << driver.output();
  EXPECT_TRUE(gateway.waitForDisconnect());
  EXPECT_FALSE(std::filesystem::exists(pidFile));

  ASSERT_TRUE(driver.waitForLine("uninstalled")) << driver.output();
  EXPECT_EQ(driver.waitExit(), 0) << driver.output();
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox / "etc/rc3.d"));
  // The agent's log went to the sandbox's /var/log.
  EXPECT_TRUE(std::filesystem::exists(sandbox / "var/log" / (name + ".err")));
}

}  // namespace
}  // namespace corvane::testing
