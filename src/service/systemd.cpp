// systemd: a unit in /etc/systemd/system, restarted after every exit.
#include "log/log.hpp"
#include "service/manager.hpp"
#include "service/quoting.hpp"

#include <fmt/format.h>

namespace corvane::service {

// Fills the unit template. Description and working directory get only specifier escaping, the
// command line gets full word quoting, and the name goes into the environment-file path as is. The
// leading "-" on EnvironmentFile lets systemd start the unit when that file does not exist.
std::string renderSystemdUnit(const Definition& def) {
  return fmt::format(
      "[Unit]\n"
      "Description={description}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={exec}\n"
      "WorkingDirectory={workdir}\n"
      "EnvironmentFile=-/etc/sysconfig/{name}\n"
      // Started again after every exit, an applied update included.
      "Restart=always\n"
      "RestartSec=120\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("description", systemdValue(def.Description)),
      fmt::arg("exec", systemdCommandLine(def.Executable, def.Arguments)),
      fmt::arg("workdir", systemdValue(def.WorkingDirectory)), fmt::arg("name", def.Name));
}

namespace {

// Manager for systemd hosts: each control action is a single systemctl call on the unit name.
class SystemdManager final : public Manager {
 public:
  using Manager::Manager;

  std::filesystem::path definitionPath() const override { return underRoot("/etc/systemd/system") / unit(); }
  std::string render() const override { return renderSystemdUnit(def_); }

  // The executable check runs before anything is written, so a rejected install leaves no unit
  // file behind.
  Status install() override {
    // systemd refuses to run such a path; say so now rather than at start.
    if (def_.Executable.find_first_of("\"'\\") != std::string::npos) {
      return Error(fmt::format("systemd cannot run an executable whose path holds quotes or backslashes: {}",
                               log::quote(def_.Executable)));
    }
    // The unit file must exist before systemctl enable can link it; 0644 makes it readable by all
    // and writable by the owner.
    if (Status s = writeDefinition(std::filesystem::perms(0644)); !s) return s;
    if (Status s = run({"systemctl", "enable", unit()}); !s) return s;
    // daemon-reload runs last, so systemd reads the unit now on disk.
    return run({"systemctl", "daemon-reload"});
  }

  Status uninstall() override {
    // Disable runs while the unit file still exists; if it fails, the file is left in place.
    if (Status s = run({"systemctl", "disable", unit()}); !s) return s;
    if (Status s = removeDefinition(); !s) return s;
    return run({"systemctl", "daemon-reload"});
  }

  Status start() override { return run({"systemctl", "start", unit()}); }
  Status stop() override { return run({"systemctl", "stop", unit()}); }
  Status restart() override { return run({"systemctl", "restart", unit()}); }

 private:
  // A Name of corvane gives corvane.service.
  std::string unit() const { return def_.Name + ".service"; }
};

}  // namespace

// Takes the definition and host by value and moves both into the manager.
std::unique_ptr<Manager> newSystemdManager(Definition def, Host host) {
  return std::make_unique<SystemdManager>(std::move(def), std::move(host));
}

}  // namespace corvane::service
