/*
 * Runs commands without a shell: a bare name is looked up in a fixed list of system directories,
 * started with posix_spawn under the caller's environment, and waited for with waitpid. run lets
 * the child inherit the standard streams and turns any exit other than status 0 into an error.
 * output points the child's standard output at a pipe, reads it to the end while keeping only the
 * first 64 KiB, and only then waits for the child. Every error reads as the quoted command name,
 * "failed:" and a reason.
 */
#include "service/command_runner.hpp"

#include "common/unique_fd.hpp"
#include "log/log.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::service {
namespace {

constexpr const char* kSearchDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr size_t kMaxOutput = 64 * 1024;

Error commandFailed(const std::string& name, std::string_view why) {
  return Error(fmt::format("{} failed: {}", log::quote(name), why));
}

Result<std::string> resolve(const std::string& name) {
  // A name holding a slash is used as given, relative or absolute, with no lookup and no check
  // that it is executable.
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : kSearchDirs) {
    std::string candidate = fmt::format("{}/{}", dir, name);
    // The first directory in list order with an entry the real user may execute wins, so
    // /usr/sbin/x is taken over /bin/x.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return commandFailed(name, "executable file not found in /usr/sbin:/usr/bin:/sbin:/bin");
}

// Owns the file actions for the lifetime of one spawn.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Starts the command; stdoutFd, when not -1, becomes its standard output.
Result<pid_t> spawn(const std::vector<std::string>& argv, int stdoutFd) {
  if (argv.empty()) return Error("no command given");
  Result<std::string> path = resolve(argv[0]);
  if (!path) return path.error();

  std::vector<char*> cargv;
  // cargv points into argv's own strings, so argv must outlive the spawn; the trailing nullptr
  // ends the list as posix_spawn requires.
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  FileActions fa;
  // Both pipe ends were made close-on-exec, so the child keeps only this copy at descriptor 1.
  if (stdoutFd != -1) posix_spawn_file_actions_adddup2(&fa.actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa.actions, nullptr, cargv.data(), environ);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return commandFailed(argv[0], std::strerror(rc));
  return pid;
}

Result<int> waitFor(pid_t pid, const std::string& name) {
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure is reported with errno's text.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return commandFailed(name, std::strerror(errno));
  }
  return status;
}

}  // namespace

std::string describeWaitStatus(int status) {
  // For example, exit(3) gives "exit status 3"; any status that is neither an exit nor a signal
  // falls through to the raw number.
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

Status SpawnRunner::run(const std::vector<std::string>& argv) {
  Result<pid_t> pid = spawn(argv, -1);
  if (!pid) return pid.error();
  Result<int> status = waitFor(*pid, argv[0]);
  if (!status) return status.error();
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return commandFailed(argv[0], describeWaitStatus(*status));
}

Result<std::string> SpawnRunner::output(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  Result<pid_t> pid = spawn(argv, writeEnd.get());
  // Closing the parent's copy lets read return 0 once the child closes its end; with it still open
  // the loop below would never end.
  writeEnd.reset();  // the child holds the only write end now: EOF when it is done
  if (!pid) return pid.error();

  // Read to the end so the command never blocks on a full pipe; keep the head.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB each append takes zero bytes, but the pipe is still drained: reads totalling
    // 70000 bytes keep 65536.
    out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
  }

  // The status is only checked for a failed wait, so a nonzero exit still returns the captured
  // text.
  Result<int> status = waitFor(*pid, argv[0]);
  if (!status) return status.error();
  return out;
}

}  // namespace corvane::service
