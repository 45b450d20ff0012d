// Service commands; the service-management layer plugs in here.
#include "cli/commands.hpp"
#include "log/log.hpp"

namespace corvane::cli {

void handleServiceCommand(const std::vector<std::string>& args) {
  if (args.empty()) log::fatal("service command required: install|uninstall|start|stop|restart");
  log::fatal("service management is not available in this build");
}

void runManagedService(const std::vector<std::string>& args) { runCLI(args); }

}  // namespace corvane::cli
