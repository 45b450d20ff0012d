// The process's run modes: the agent in the foreground, one service command, or
// the agent under the host's service manager; and two words that only print,
// version and help.
#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// Chooses the mode from the arguments (program name excluded) and runs it.
void runEntry(const std::vector<std::string>& args);

// Runs the agent in the foreground until the process is ended.
[[noreturn]] void runCLI(const std::vector<std::string>& args);
// Carries out one service command: install, uninstall, start, stop or restart.
void handleServiceCommand(const std::vector<std::string>& args);
// Prints the version the agent reports (the build's, else the configured
// agent_version of -config) to standard output.
void printVersion(const std::vector<std::string>& args);
// Runs the agent under the service manager until a stop signal.
void runManagedService(const std::vector<std::string>& args);

}  // namespace corvane::cli
