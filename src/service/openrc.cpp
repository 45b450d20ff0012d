// OpenRC: a script in /etc/init.d run under supervise-daemon, which restarts
// the agent when it exits. openrc-run passes command, command_args, directory
// and the log paths through eval, so each holds shell-quoted text, quoted once
// more for the assignment.
#include "service/manager.hpp"
#include "service/quoting.hpp"

#include <fmt/format.h>

namespace corvane::service {

std::string renderOpenRCScript(const Definition& def) {
  // The inner quoting is what eval reads back as one word; the outer quoting keeps the assignment
  // itself from splitting or expanding it.
  auto evalQuoted = [](std::string_view value) { return shellWord(shellWord(value)); };
  // fmt takes single braces as fields, so the braces of depend() are doubled. The arguments are
  // quoted one by one and joined by shellWords, and that string is quoted once more. The
  // description is quoted only once, and the name goes into the comment line unquoted.
  return fmt::format(
      "#!/sbin/openrc-run\n"
      "# {name}\n"
      "\n"
      "description={description}\n"
      "supervisor=supervise-daemon\n"
      "command={command}\n"
      "command_args={args}\n"
      "directory={workdir}\n"
      "output_log={outLog}\n"
      "error_log={errLog}\n"
      "\n"
      "depend() {{\n"
      "    use net\n"
      "    after firewall\n"
      "}}\n",
      fmt::arg("name", def.Name), fmt::arg("description", shellWord(def.Description)),
      fmt::arg("command", evalQuoted(def.Executable)), fmt::arg("args", shellWord(shellWords(def.Arguments))),
      fmt::arg("workdir", evalQuoted(def.WorkingDirectory)),
      fmt::arg("outLog", evalQuoted("/var/log/" + def.Name + ".log")),
      fmt::arg("errLog", evalQuoted("/var/log/" + def.Name + ".err")));
}

namespace {

class OpenRCManager final : public Manager {
 public:
  using Manager::Manager;

  // A name "agent" with root "/" gives /etc/init.d/agent.
  std::filesystem::path definitionPath() const override { return underRoot("/etc/init.d") / def_.Name; }
  std::string render() const override { return renderOpenRCScript(def_); }

  Status install() override {
    // Written as 0755 so the script can run as an executable. An existing script stops the install
    // with "Init already exists" before rc-update is reached.
    if (Status s = writeDefinition(std::filesystem::perms(0755)); !s) return s;
    return run({"rc-update", "add", def_.Name, "default"});
  }
  Status uninstall() override {
    // The script leaves the default runlevel first; if rc-update fails, the script file stays in
    // place.
    if (Status s = run({"rc-update", "delete", def_.Name, "default"}); !s) return s;
    return removeDefinition();
  }

  // Each action is one rc-service call, and a nonzero exit becomes the returned error.
  Status start() override { return run({"rc-service", def_.Name, "start"}); }
  Status stop() override { return run({"rc-service", def_.Name, "stop"}); }
  Status restart() override { return run({"rc-service", def_.Name, "restart"}); }
};

}  // namespace

std::unique_ptr<Manager> newOpenRCManager(Definition def, Host host) {
  return std::make_unique<OpenRCManager>(std::move(def), std::move(host));
}

}  // namespace corvane::service
