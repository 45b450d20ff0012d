// System V init: a script in /etc/init.d, linked for start in run levels 2-5
// and for stop in 0, 1 and 6. Nothing restarts the agent after it exits.
#include "service/manager.hpp"
#include "service/quoting.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace corvane::service {
namespace {

// Run levels that get an S (start) link, the same as the script header's Default-Start.
constexpr const char* kStartLevels[] = {"2", "3", "4", "5"};
// Run levels that get a K (stop) link, the same as Default-Stop.
constexpr const char* kStopLevels[] = {"0", "1", "6"};

}  // namespace

// Renders the init script. Name and description are inserted unquoted only into comment lines of
// the script. Every value used as shell code (the name, the pid and log paths, the environment
// file, the working directory and the command) passes through shellWord. Doubled braces are fmt
// escapes for literal shell braces. The script tracks the agent through a pid file, treats a
// zombie as stopped, and do_stop gives up after 10 one-second checks.
std::string renderSysVScript(const Definition& def) {
  // Executable first, then the arguments, so that shellWords quotes each one as its own word.
  std::vector<std::string> command{def.Executable};
  command.insert(command.end(), def.Arguments.begin(), def.Arguments.end());

  return fmt::format(
      R"sh(#!/bin/sh
# {name}
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $local_fs $remote_fs $network $syslog
# Required-Stop:     $local_fs $remote_fs $network $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {description}
# Description:       {description}
### END INIT INFO

name={qname}
pid_file={pidFile}
stdout_log={outLog}
stderr_log={errLog}

# The agent process: the optional environment file, its directory, its command.
run_agent() {{
    if [ -f {envFile} ]; then
        set -a
        . {envFile}
        set +a
    fi
    cd {workdir} || exit 1
    exec {command}
}}

is_running() {{
    [ -f "$pid_file" ] || return 1
    pid=$(cat "$pid_file") || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    # An exited agent that its parent has not collected yet is not running.
    ! grep -q '^[0-9]* (.*) Z' "/proc/$pid/stat" 2>/dev/null
}}

do_start() {{
    if is_running; then
        echo "$name is already running"
        return 0
    fi
    echo "Starting $name"
    run_agent </dev/null >>"$stdout_log" 2>>"$stderr_log" &
    echo $! >"$pid_file"
    if ! is_running; then
        echo "Unable to start $name, see $stdout_log and $stderr_log"
        return 1
    fi
}}

do_stop() {{
    if ! is_running; then
        echo "$name is not running"
        rm -f "$pid_file"
        return 0
    fi
    echo "Stopping $name"
    kill "$(cat "$pid_file")"
    waited=0
    while is_running; do
        if [ "$waited" -ge 10 ]; then
            echo "Unable to stop $name"
            return 1
        fi
        sleep 1
        waited=$((waited + 1))
    done
    rm -f "$pid_file"
}}

case "$1" in
    start) do_start ;;
    stop) do_stop ;;
    restart) do_stop && do_start ;;
    status)
        if is_running; then
            echo "$name is running"
        else
            echo "$name is stopped"
            exit 3
        fi
        ;;
    *)
        echo "Usage: $0 {{start|stop|restart|status}}"
        exit 1
        ;;
esac
)sh",
      fmt::arg("name", def.Name), fmt::arg("description", def.Description),
      fmt::arg("qname", shellWord(def.Name)), fmt::arg("pidFile", shellWord("/var/run/" + def.Name + ".pid")),
      fmt::arg("outLog", shellWord("/var/log/" + def.Name + ".log")),
      fmt::arg("errLog", shellWord("/var/log/" + def.Name + ".err")),
      fmt::arg("envFile", shellWord("/etc/sysconfig/" + def.Name)),
      fmt::arg("workdir", shellWord(def.WorkingDirectory)), fmt::arg("command", shellWords(command)));
}

namespace {

// Manager for System V init: install writes the script and its run-level links, and control goes
// through the service command.
class SysVManager final : public Manager {
 public:
  using Manager::Manager;

  // /etc/init.d/<Name> has no suffix, because the service command finds the script by its bare
  // name.
  std::filesystem::path definitionPath() const override { return underRoot("/etc/init.d") / def_.Name; }
  std::string render() const override { return renderSysVScript(def_); }

  Status install() override {
    // 0755 lets init and the service command execute the script.
    if (Status s = writeDefinition(std::filesystem::perms(0755)); !s) return s;
    for (const std::filesystem::path& link : links()) {
      // symlink fails when the link already exists; links made before a failure are kept.
      if (::symlink(target().c_str(), link.c_str()) != 0) {
        return Error(fmt::format("symlink {}: {}", link.string(), std::strerror(errno)));
      }
    }
    return {};
  }

  Status uninstall() override {
    for (const std::filesystem::path& link : links()) {
      // A missing link (ENOENT) is accepted, so uninstall also completes after a partial install;
      // any other error stops before the script is removed.
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        return Error(fmt::format("remove {}: {}", link.string(), std::strerror(errno)));
      }
    }
    // The script is removed last, after every link to it is gone.
    return removeDefinition();
  }

  // Through the service command, which runs the script in the same clean
  // environment that init gives it at boot.
  Status start() override { return run({"service", def_.Name, "start"}); }
  Status stop() override { return run({"service", def_.Name, "stop"}); }
  Status restart() override { return run({"service", def_.Name, "restart"}); }

 private:
  // The relative target resolves from each /etc/rcN.d directory, so links stay correct when the
  // tree sits under another root.
  std::string target() const { return "../init.d/" + def_.Name; }

  // Seven links: S50<Name> in rc2.d to rc5.d and K02<Name> in rc0.d, rc1.d and rc6.d. For example,
  // the Name corvane gives /etc/rc3.d/S50corvane. Init runs each directory's links in name order,
  // so 50 places the start mid-sequence and 02 places the stop near the front.
  std::vector<std::filesystem::path> links() const {
    std::vector<std::filesystem::path> out;
    for (const char* level : kStartLevels) {
      out.push_back(underRoot(fmt::format("/etc/rc{}.d", level)) / ("S50" + def_.Name));
    }
    for (const char* level : kStopLevels) {
      out.push_back(underRoot(fmt::format("/etc/rc{}.d", level)) / ("K02" + def_.Name));
    }
    return out;
  }
};

}  // namespace

// Takes the definition and host by value and moves both into the manager.
std::unique_ptr<Manager> newSysVManager(Definition def, Host host) {
  return std::make_unique<SysVManager>(std::move(def), std::move(host));
}

}  // namespace corvane::service
