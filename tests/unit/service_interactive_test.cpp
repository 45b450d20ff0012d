// Started from a shell, or by a service manager: the /proc rules.
#include "service/interactive.hpp"
#include "service_fakes.hpp"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

TEST(InteractiveTest, ProcRules) {
  // Each case builds a fake /proc: the cgroup file of pid 1 and the stat file of the given parent
  // pid.
  struct Case {
    const char* name;
    const char* cgroup;  // nullptr: file missing
    pid_t parent;
    const char* parentStat;  // nullptr: no such process
    bool want;
  };
  const char* plainCgroup = "0::/\n";
  const char* systemdStat = "4242 (systemd) S 1 4242 4242 0 -1";
  const Case cases[] = {
      {"shell parent", plainCgroup, 4242, "4242 (bash) S 1 4242", true},
      {"parent is init", plainCgroup, 1, nullptr, false},
      {"parent is systemd", plainCgroup, 4242, systemdStat, false},
      {"parent name only starts with systemd", plainCgroup, 4242, "4242 (systemd-run) S 1", true},
      {"parent name with blanks and parentheses", plainCgroup, 4242, "4242 (a) (systemd) S 1", true},
      {"parent gone", plainCgroup, 4242, nullptr, true},
      {"cgroup unreadable", nullptr, 4242, "4242 (bash) S 1", false},
      {"docker container, parent systemd", "1:name=systemd:/\n2:cpu:/docker/abc\n", 4242, systemdStat, true},
      {"lxc on the sixth line, parent init", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/lxc/x\n", 1, nullptr,
       true},
      {"docker only on the seventh line", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/docker/x\n", 1,
       nullptr, false},
  };
  for (const Case& c : cases) {
    testing::TempRoot proc;
    // The directory for pid 1 is always made, so only the presence of its cgroup file varies
    // between cases.
    std::filesystem::create_directories(proc / "1");
    if (c.cgroup) std::ofstream(proc / "1/cgroup") << c.cgroup;
    if (c.parentStat) {
      std::filesystem::create_directories(proc / std::to_string(c.parent));
      std::ofstream(proc / (std::to_string(c.parent) + "/stat")) << c.parentStat;
    }
    EXPECT_EQ(isInteractive(proc.path(), c.parent), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::service
