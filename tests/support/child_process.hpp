// A child process for end-to-end tests: started with posix_spawn (no shell), its
// standard output and error captured through one pipe. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvane::testing {

class ChildProcess {
 public:
  // Standard input comes from stdinPath.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    readFd_ = fds[0];
    if (rc != 0) {
      ::close(readFd_);
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
  }

  ~ChildProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (readFd_ >= 0) ::close(readFd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the output contains `needle`; false when the time is up or the output ended.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
      if (!readMore(deadline)) return output_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits for the output to end and the process to exit; its exit status, or
  // nullopt when it did not exit in time or ended by a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outputEnded_) {
      if (!readMore(deadline) && !outputEnded_) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!WIFEXITED(status)) return std::nullopt;
    return exitStatus_;
  }

  const std::string& output() const { return output_; }

 private:
  // Reads what is available before the deadline; false at the deadline or the end of output.
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    if (outputEnded_) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{readFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    if (n <= 0) {
      outputEnded_ = true;
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string output_;
  bool outputEnded_ = false;
  std::optional<int> exitStatus_;
};

}  // namespace corvane::testing
