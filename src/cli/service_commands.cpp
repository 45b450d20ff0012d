// The "service" command and the run under the service manager.
#include "cli/service_commands.hpp"

#include "agent/runtime.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/managed_service.hpp"
#include "log/log.hpp"
#include "service/service.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvane::cli {

// A relative path is joined onto the current working directory and then normalised lexically,
// without touching the file system. Example: with cwd "/etc", "conf/./a/../agent.json" becomes
// "/etc/conf/agent.json". If the working directory cannot be read, the error keeps its error_code.
Result<std::string> absoluteConfigPath(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Error(fmt::format("cannot make {} absolute: {}", log::quote(path), ec.message()), ec);
    p = cwd / p;
  }
  // lexically_normal keeps a trailing separator ("/etc/corvane/" stays so), so the loop strips it.
  // The size check keeps a bare root "/" intact.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The first argument names the action and the rest are flags. The service definition is built from
// the absolute config path, so it does not depend on the directory the command ran in. The action
// string goes to Control unchanged.
Status runServiceAction(const std::vector<std::string>& args, const service::Host& host) {
  // No action given: this fails before any flag is parsed.
  if (args.empty()) return Error("service command required: install|uninstall|start|stop|restart");
  const std::string& action = args[0];
  ServiceOptions opts = parseServiceOptions({args.begin() + 1, args.end()});
  Result<std::string> cfgPath = absoluteConfigPath(opts.ConfigPath);
  if (!cfgPath) return cfgPath.error();

  Result<ManagedService> managed =
      newManagedService(*cfgPath, opts.ServiceName, opts.DisplayName, opts.Debug, host);
  if (!managed) return managed.error();
  return managed->service->Control(action);
}

// Any failure is logged, and log::fatal ends the process with status 1.
void handleServiceCommand(const std::vector<std::string>& args) {
  Status s = runServiceAction(args, service::systemHost());
  if (!s) log::fatal(s.error().message);
}

// The service manager starts the process this way. The options are parsed and the path made
// absolute, then the managed service is built on the runtime's executor. Any failure before Run
// exits with status 1.
void runManagedService(const std::vector<std::string>& args) {
  ServiceOptions opts = parseServiceOptions(args);
  Result<std::string> cfgPath = absoluteConfigPath(opts.ConfigPath);
  if (!cfgPath) log::fatal(cfgPath.error().message);

  agent::Runtime runtime;
  Result<ManagedService> managed = newManagedService(*cfgPath, opts.ServiceName, opts.DisplayName, opts.Debug,
                                                     service::systemHost(), runtime.executor());
  if (!managed) log::fatal(managed.error().message);

  // The loop gets a thread of its own; this one waits for the stop signal.
  std::thread([&runtime] { runtime.run(); }).detach();
  // Run blocks this thread until the service manager asks it to stop. It is handed the runtime's
  // context while the loop runs on the detached thread.
  Status s = managed->service->Run(runtime.context());
  if (!s) log::fatal(s.error().message);
  // At once: no close frame, no session closed, no handler awaited.
  std::_Exit(0);
}

}  // namespace corvane::cli
