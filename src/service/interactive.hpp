// Whether the process was started from a shell (true) or by a service manager
// (false); the mode choice at start-up depends on it.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace corvane::service {

// Reads /proc for this process's parent.
bool isInteractive();

// The rule, with the /proc root and the parent's id given:
//   "docker" or "lxc" in one of the first six lines of <proc>/1/cgroup -> interactive
//   (a container), <proc>/1/cgroup unreadable -> not interactive, parent is
//   process 1 -> not interactive, parent named "systemd" in <proc>/<ppid>/stat ->
//   not interactive; else interactive.
bool isInteractive(const std::filesystem::path& procRoot, pid_t parentPid);

}  // namespace corvane::service
