/*
 * Picks the service manager by probing paths under a root, in the order systemd, upstart, OpenRC,
 * with System V as the fallback; only the upstart probe runs a command.
 */
#include "service/detect.hpp"

namespace corvane::service {
namespace {

bool pathExists(const std::filesystem::path& p) {
  // The error_code overload turns an unreadable path into false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

bool isDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

ManagerKind detectManager(const std::filesystem::path& root, CommandRunner& runner) {
  if (isDirectory(root / "run/systemd/system")) return ManagerKind::Systemd;

  const std::filesystem::path initctl = root / "sbin/initctl";
  if (pathExists(initctl)) {
    // systemd and others ship an initctl of their own; only upstart's says so.
    Result<std::string> version = runner.output({initctl.string(), "--version"});
    // An initctl that cannot be started, or whose output lacks "upstart", falls through to the
    // OpenRC checks.
    if (version && version->find("upstart") != std::string::npos) return ManagerKind::Upstart;
  }

  if (pathExists(root / "sbin/openrc-run") || pathExists(root / "run/openrc")) return ManagerKind::OpenRC;
  return ManagerKind::SysV;
}

}  // namespace corvane::service
