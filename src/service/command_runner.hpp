// Runs the service manager's commands. No shell is involved: a command is an
// argument vector handed to posix_spawn. Tests put a recording fake in its place.
#pragma once

#include "common/result.hpp"

#include <string>
#include <vector>

namespace corvane::service {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs argv[0] with the remaining arguments, standard streams inherited.
  // Fails with "\"<argv[0]>\" failed: exit status N" unless it exits with 0.
  virtual Status run(const std::vector<std::string>& argv) = 0;

  // Runs it with standard output captured (its first 64 KiB) and returns that
  // output, whatever the exit status; fails only when it cannot be started.
  virtual Result<std::string> output(const std::vector<std::string>& argv) = 0;
};

// The real runner. A bare command name is looked up in the system directories
// (/usr/sbin, /usr/bin, /sbin, /bin), not in the caller's PATH: the commands run
// with the operator's privileges and some managers start services without a PATH.
class SpawnRunner final : public CommandRunner {
 public:
  Status run(const std::vector<std::string>& argv) override;
  Result<std::string> output(const std::vector<std::string>& argv) override;
};

// How a waitpid status reads in an error: "exit status 3", "signal: Killed".
std::string describeWaitStatus(int status);

}  // namespace corvane::service
