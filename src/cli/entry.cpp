#include <boost/asio/co_spawn.hpp>

#include "agent/agent.hpp"
#include "agent/runtime.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "log/log.hpp"
#include "service/interactive.hpp"

namespace corvane::cli {

void runEntry(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "service") {
    handleServiceCommand({args.begin() + 1, args.end()});
    return;
  }
  if (!args.empty() && args[0] == "run") runCLI({args.begin() + 1, args.end()});
  if (!service::isInteractive()) {
    runManagedService(args);
    return;
  }
  if (args.empty() || args[0].starts_with('-')) runCLI(args);
  log::fatal(fmt::format("unknown command: {} (use: run | service)", args[0]));
}

void runCLI(const std::vector<std::string>& args) {
  ServiceOptions opts = parseServiceOptions(args);
  agent::Runtime runtime;
  auto agent = agent::newAgent(opts.ConfigPath, opts.Debug, runtime.executor());
  if (!agent) log::fatal("load config failed: " + agent.error().message);
  if (opts.Debug) log::line("debug mode enabled");
  boost::asio::co_spawn(runtime.executor(), agent.value()->Run(), [](std::exception_ptr e, Error stopped) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        stopped = Error(ex.what());
      }
    }
    log::fatal("agent stopped: " + stopped.message);
  });
  runtime.run();
  log::fatal("agent stopped: event loop ended");
}

}  // namespace corvane::cli
