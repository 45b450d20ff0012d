// Install, uninstall and the control actions on every kind of service manager,
// with a temporary root and a runner that records the commands.
#include "service/detect.hpp"
#include "service/service.hpp"
#include "service_fakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;
using testing::FakeRunner;
using testing::TempRoot;

class NoProgram : public Program {
 public:
  Status Start(Service&) override { return {}; }
  Status Stop(Service&) override { return {}; }
};

Definition sampleDefinition(std::string name = "Corvane", std::string display = "Corvane") {
  return Definition{
      .Name = name,
      .DisplayName = display,
      .Description = "Corvane",
      .Executable = "/opt/app/corvane",
      .Arguments = {"-config", "/opt/app/config.json", "-service-name", name, "-display-name", display},
      .WorkingDirectory = "/opt/app",
  };
}

class ServiceControlTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> make(ManagerKind kind, Definition def = sampleDefinition()) {
    Result<std::unique_ptr<Service>> svc =
        newService(program_, std::move(def), Host{root_.path(), &runner_, kind});
    EXPECT_TRUE(svc.ok()) << (svc.ok() ? "" : svc.error().message);
    return svc.ok() ? std::move(svc).value() : nullptr;
  }

  TempRoot root_;
  FakeRunner runner_;
  NoProgram program_;
};

struct KindCase {
  ManagerKind kind;
  const char* file;  // under the root
  unsigned mode;
  std::vector<Argv> install, uninstall, start, stop, restart;
};

std::vector<KindCase> kindCases() {
  return {
      {ManagerKind::Systemd,
       "etc/systemd/system/Corvane.service",
       0644,
       {{"systemctl", "enable", "Corvane.service"}, {"systemctl", "daemon-reload"}},
       {{"systemctl", "disable", "Corvane.service"}, {"systemctl", "daemon-reload"}},
       {{"systemctl", "start", "Corvane.service"}},
       {{"systemctl", "stop", "Corvane.service"}},
       {{"systemctl", "restart", "Corvane.service"}}},
      {ManagerKind::Upstart,
       "etc/init/Corvane.conf",
       0644,
       {},
       {},
       {{"initctl", "start", "Corvane"}},
       {{"initctl", "stop", "Corvane"}},
       {{"initctl", "stop", "Corvane"}, {"initctl", "start", "Corvane"}}},
      {ManagerKind::OpenRC,
       "etc/init.d/Corvane",
       0755,
       {{"rc-update", "add", "Corvane", "default"}},
       {{"rc-update", "delete", "Corvane", "default"}},
       {{"rc-service", "Corvane", "start"}},
       {{"rc-service", "Corvane", "stop"}},
       {{"rc-service", "Corvane", "restart"}}},
      {ManagerKind::SysV,
       "etc/init.d/Corvane",
       0755,
       {},
       {},
       {{"service", "Corvane", "start"}},
       {{"service", "Corvane", "stop"}},
       {{"service", "Corvane", "restart"}}},
  };
}

TEST_F(ServiceControlTest, EveryKindInstallsControlsAndUninstalls) {
  for (KindCase c : kindCases()) {
    SCOPED_TRACE(std::string(kindName(c.kind)));
    auto svc = make(c.kind);
    ASSERT_TRUE(svc);
    const std::filesystem::path file = root_ / c.file;
    EXPECT_EQ(svc->manager().definitionPath(), file);

    runner_.calls.clear();
    ASSERT_TRUE(svc->Control("install").ok());
    EXPECT_EQ(runner_.calls, c.install);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(file).permissions()), c.mode);
    EXPECT_EQ(testing::readFile(file), svc->manager().render());

    for (auto [action, want] : {std::pair{"start", &c.start}, {"stop", &c.stop}, {"restart", &c.restart}}) {
      runner_.calls.clear();
      EXPECT_TRUE(svc->Control(action).ok()) << action;
      EXPECT_EQ(runner_.calls, *want) << action;
    }

    runner_.calls.clear();
    ASSERT_TRUE(svc->Control("uninstall").ok());
    EXPECT_EQ(runner_.calls, c.uninstall);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(ServiceControlTest, SysVLinksStartAndStopLevels) {
  auto svc = make(ManagerKind::SysV);
  ASSERT_TRUE(svc->Control("install").ok());
  for (const char* link :
       {"etc/rc2.d/S50Corvane", "etc/rc3.d/S50Corvane", "etc/rc4.d/S50Corvane", "etc/rc5.d/S50Corvane",
        "etc/rc0.d/K02Corvane", "etc/rc1.d/K02Corvane", "etc/rc6.d/K02Corvane"}) {
    EXPECT_EQ(std::filesystem::read_symlink(root_ / link), "../init.d/Corvane") << link;
  }
  ASSERT_TRUE(svc->Control("uninstall").ok());
  for (const char* dir : {"etc/rc0.d", "etc/rc2.d", "etc/rc6.d", "etc/init.d"}) {
    EXPECT_TRUE(std::filesystem::is_empty(root_ / dir)) << dir;
  }
}

TEST_F(ServiceControlTest, FailuresNameTheActionTheDisplayNameAndTheCause) {
  auto svc = make(ManagerKind::Systemd, sampleDefinition("Edge", "Edge agent"));
  const std::string unit = (root_ / "etc/systemd/system/Edge.service").string();

  struct Case {
    const char* action;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status", [] {}, "Failed to status Edge agent: Unknown action status"},
      {"Start", [] {}, "Failed to Start Edge agent: Unknown action Start"},
      {"-config", [] {}, "Failed to -config Edge agent: Unknown action -config"},
      {"uninstall", [&] { runner_.exitStatus["systemctl"] = 1; },
       "Failed to uninstall Edge agent: \"systemctl\" failed: exit status 1"},
      {"install", [&] { runner_.exitStatus.clear(); }, ""},
      {"install", [] {}, "Failed to install Edge agent: Init already exists: " + unit},
      {"start", [&] { runner_.exitStatus["systemctl"] = 5; },
       "Failed to start Edge agent: \"systemctl\" failed: exit status 5"},
  };
  for (const Case& c : cases) {
    c.arrange();
    runner_.calls.clear();
    Status s = svc->Control(c.action);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.action << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.action;
      EXPECT_EQ(s.error().message, c.want);
    }
  }
}

TEST_F(ServiceControlTest, DisplayNameFallsBackToTheName) {
  auto svc = make(ManagerKind::SysV, sampleDefinition("Edge", ""));
  Status s = svc->Control("uninstall");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Failed to uninstall Edge: remove " + (root_ / "etc/init.d/Edge").string() +
                                   ": No such file or directory");
}

TEST_F(ServiceControlTest, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  Result<std::unique_ptr<Service>> svc = newService(program_, sampleDefinition("../../tmp/evil"),
                                                    Host{root_.path(), &runner_, ManagerKind::SysV});
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().message,
            "invalid service name \"../../tmp/evil\": only letters, digits and . _ @ - are allowed");
  EXPECT_THAT(runner_.calls, IsEmpty());
}

TEST_F(ServiceControlTest, SystemdRefusesAnExecutableItCannotRun) {
  Definition def = sampleDefinition();
  def.Executable = "/opt/it's/corvane";
  auto svc = make(ManagerKind::Systemd, def);
  Status s = svc->Control("install");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().message,
      "Failed to install Corvane: systemd cannot run an executable whose path holds quotes or backslashes: "
      "\"/opt/it's/corvane\"");
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/systemd/system/Corvane.service"));
}

TEST(ServiceDetectTest, PicksTheRunningManager) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files;
    std::string initctlVersion;
    ManagerKind want;
  };
  const std::vector<Case> cases = {
      {"systemd",
       {"run/systemd/system", "run/openrc"},
       {"sbin/initctl"},
       "initctl (upstart 1.12.1)",
       ManagerKind::Systemd},
      {"upstart",
       {},
       {"sbin/initctl", "sbin/openrc-run"},
       "initctl (upstart 1.12.1)\n",
       ManagerKind::Upstart},
      {"initctl that is not upstart's",
       {},
       {"sbin/initctl"},
       "initctl 0.1 (not that one)",
       ManagerKind::SysV},
      {"openrc", {}, {"sbin/openrc-run"}, "", ManagerKind::OpenRC},
      {"openrc run dir", {"run/openrc"}, {}, "", ManagerKind::OpenRC},
      {"a file is not the systemd directory", {"run/systemd"}, {"run/systemd/system"}, "", ManagerKind::SysV},
      {"nothing", {}, {}, "", ManagerKind::SysV},
  };
  for (const Case& c : cases) {
    TempRoot root;
    FakeRunner runner;
    for (const std::string& d : c.dirs) std::filesystem::create_directories(root / d);
    for (const std::string& f : c.files) {
      std::filesystem::create_directories((root / f).parent_path());
      std::ofstream(root / f) << "";
    }
    runner.outputs[(root / "sbin/initctl").string()] = c.initctlVersion;
    EXPECT_EQ(detectManager(root.path(), runner), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::service
