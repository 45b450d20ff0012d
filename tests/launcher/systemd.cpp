// A parent process named "systemd", for tests of the agent as a service: the
// agent decides from its parent's name that a service manager started it.
// Usage: systemd PROGRAM [ARGS...]. Writes "launcher: child pid N" to standard
// error, waits for the child, and exits with its status (128 + N when signal N
// ended it).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: systemd PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (rc != 0) {
    std::fprintf(stderr, "systemd: cannot start %s: %s\n", argv[1], std::strerror(rc));
    return 2;
  }
  std::fprintf(stderr, "launcher: child pid %d\n", static_cast<int>(pid));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
