/*
 * Decides whether the process was started by hand by reading files under a given /proc root. A
 * container marker in process 1's cgroup file decides first; then the parent's id and its name in
 * its stat file decide.
 */
#include "service/interactive.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::service {
namespace {

enum class Container { Yes, No, Unknown };

Container inContainer(const std::filesystem::path& procRoot) {
  std::ifstream cgroup(procRoot / "1" / "cgroup");
  // An unreadable cgroup file means not interactive, and the parent checks are skipped.
  if (!cgroup) return Container::Unknown;
  std::string line;
  // Only the first six lines are searched; a marker further down reads as no container.
  for (int i = 0; i < 6 && std::getline(cgroup, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos)
      return Container::Yes;
  }
  return Container::No;
}

// The command name in "<pid> (<name>) <state> ...": between the first "(" and
// the last ")", since the name itself may hold blanks and parentheses.
std::string processName(const std::filesystem::path& procRoot, pid_t pid) {
  std::ifstream stat(procRoot / std::to_string(pid) / "stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string s = text.str();
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  // An unopened or empty stat file yields an empty string here, so the name comes back empty, does
  // not equal "systemd", and counts as interactive.
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  // For example, "42 (a (b) c) S" gives "a (b) c".
  return s.substr(open + 1, close - open - 1);
}

}  // namespace

bool isInteractive(const std::filesystem::path& procRoot, pid_t parentPid) {
  switch (inContainer(procRoot)) {
    case Container::Yes:
      return true;
    case Container::Unknown:
      return false;
    case Container::No:
      break;
  }
  if (parentPid == 1) return false;
  return processName(procRoot, parentPid) != "systemd";
}

bool isInteractive() { return isInteractive("/proc", ::getppid()); }

}  // namespace corvane::service
