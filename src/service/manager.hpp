// One kind of service manager: where its definition file lives, what the file
// says, and how install, uninstall, start, stop and restart reach the manager.
#pragma once

#include "common/result.hpp"
#include "service/command_runner.hpp"
#include "service/definition.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::service {

enum class ManagerKind { Systemd, Upstart, OpenRC, SysV };

std::string_view kindName(ManagerKind kind);

// Where the layer works: the file system root its definition files go under
// ("/" on a real host, a temporary directory in tests) and who runs commands.
struct Host {
  std::filesystem::path root = "/";
  CommandRunner* runner = nullptr;  // not owned
  ManagerKind kind = ManagerKind::SysV;
};

class Manager {
 public:
  Manager(Definition def, Host host) : def_(std::move(def)), host_(std::move(host)) {}
  virtual ~Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Where the definition file goes, under the host's root.
  virtual std::filesystem::path definitionPath() const = 0;
  // The definition file's text.
  virtual std::string render() const = 0;

  virtual Status install() = 0;
  virtual Status uninstall() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  virtual Status restart() = 0;

 protected:
  // Creates the definition file; "Init already exists: <path>" when there is one.
  Status writeDefinition(std::filesystem::perms mode) const;
  Status removeDefinition() const;
  Status run(std::vector<std::string> argv) const { return host_.runner->run(argv); }
  // A path under the host's root, given as it is on the host ("/etc/...").
  std::filesystem::path underRoot(std::string_view hostPath) const;

  Definition def_;
  Host host_;
};

// The manager for host.kind.
std::unique_ptr<Manager> newManager(Definition def, Host host);
std::unique_ptr<Manager> newSystemdManager(Definition def, Host host);
std::unique_ptr<Manager> newUpstartManager(Definition def, Host host);
std::unique_ptr<Manager> newOpenRCManager(Definition def, Host host);
std::unique_ptr<Manager> newSysVManager(Definition def, Host host);

// Definition texts, one per kind.
std::string renderSystemdUnit(const Definition& def);
std::string renderUpstartJob(const Definition& def);
std::string renderOpenRCScript(const Definition& def);
std::string renderSysVScript(const Definition& def);

}  // namespace corvane::service
