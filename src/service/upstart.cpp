// upstart: a job in /etc/init, respawned by upstart itself. The job's script
// block is run by /bin/sh, so the values in it are shell-quoted.
#include "service/manager.hpp"
#include "service/quoting.hpp"

#include <fmt/format.h>

namespace corvane::service {
namespace {

// A quoted stanza argument: upstart removes the quotes and the backslashes.
std::string upstartString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string renderUpstartJob(const Definition& def) {
  const std::string envFile = shellWord("/etc/sysconfig/" + def.Name);
  std::vector<std::string> command{def.Executable};
  command.insert(command.end(), def.Arguments.begin(), def.Arguments.end());

  return fmt::format(
      "# {name}\n"
      "description {description}\n"
      "\n"
      "start on filesystem or runlevel [2345]\n"
      "stop on runlevel [!2345]\n"
      "\n"
      "respawn\n"
      "respawn limit 10 5\n"
      "umask 022\n"
      "console log\n"
      "\n"
      "script\n"
      "    if [ -f {envFile} ]; then\n"
      "        set -a\n"
      "        . {envFile}\n"
      "        set +a\n"
      "    fi\n"
      "    cd {workdir}\n"
      "    exec {command}\n"
      "end script\n",
      fmt::arg("name", def.Name), fmt::arg("description", upstartString(def.Description)),
      fmt::arg("envFile", envFile), fmt::arg("workdir", shellWord(def.WorkingDirectory)),
      fmt::arg("command", shellWords(command)));
}

namespace {

class UpstartManager final : public Manager {
 public:
  using Manager::Manager;

  std::filesystem::path definitionPath() const override {
    return underRoot("/etc/init") / (def_.Name + ".conf");
  }
  std::string render() const override { return renderUpstartJob(def_); }

  // The job's "start on" stanza is its registration: no command to run.
  Status install() override { return writeDefinition(std::filesystem::perms(0644)); }
  Status uninstall() override { return removeDefinition(); }

  Status start() override { return run({"initctl", "start", def_.Name}); }
  Status stop() override { return run({"initctl", "stop", def_.Name}); }
  // initctl restart refuses a stopped job; a restart should also start it.
  Status restart() override {
    (void)run({"initctl", "stop", def_.Name});
    return start();
  }
};

}  // namespace

std::unique_ptr<Manager> newUpstartManager(Definition def, Host host) {
  return std::make_unique<UpstartManager>(std::move(def), std::move(host));
}

}  // namespace corvane::service
