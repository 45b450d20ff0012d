// Which service manager runs this host.
#pragma once

#include "service/command_runner.hpp"
#include "service/manager.hpp"

#include <filesystem>

namespace corvane::service {

// Checked in this order, under root:
//   systemd  /run/systemd/system is a directory (the test systemd itself documents);
//   upstart  /sbin/initctl exists and "initctl --version" names upstart;
//   OpenRC   /sbin/openrc-run or /run/openrc exists;
//   System V init otherwise.
ManagerKind detectManager(const std::filesystem::path& root, CommandRunner& runner);

}  // namespace corvane::service
