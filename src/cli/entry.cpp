/*
 * Routes the command line to a run mode and carries out two of the modes itself. service, version
 * and help are matched on the first argument. run, or a command line of only flags in an
 * interactive session, starts the agent on a one-thread Runtime. A process that is not interactive
 * runs as a managed service.
 */
#include <boost/asio/co_spawn.hpp>

#include <cstdio>

#include "agent/runtime.hpp"
#include "app/app.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/usage.hpp"
#include "common/build_version.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "service/interactive.hpp"

namespace corvane::cli {

namespace {

void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void runEntry(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "service") {
    handleServiceCommand({args.begin() + 1, args.end()});
    return;
  }
  if (!args.empty() && args[0] == "version") {
    printVersion({args.begin() + 1, args.end()});
    return;
  }
  if (!args.empty() && args[0] == "help") {
    printToStdout(usageText());
    return;
  }
  // runCLI never returns, so run starts the foreground agent even in a process that is not
  // interactive.
  if (!args.empty() && args[0] == "run") runCLI({args.begin() + 1, args.end()});
  if (!service::isInteractive()) {
    runManagedService(args);
    return;
  }
  // Only an interactive process gets here: no arguments or a leading flag means the foreground
  // agent, and anything else is fatal.
  if (args.empty() || args[0].starts_with('-')) runCLI(args);
  log::fatal(fmt::format("unknown command: {} (use: run | service)", args[0]));
}

void printVersion(const std::vector<std::string>& args) {
  std::string version = runtimeVersion(buildVersion(), "");
  // The flags and the configuration are read only when the build carries no version.
  if (version.empty()) {
    // A build without a version reports the configured one, as the auth message would.
    ServiceOptions opts = parseServiceOptions(args);
    auto cfg = config::Load(opts.ConfigPath);
    if (!cfg) log::fatal("load config failed: " + cfg.error().message);
    version = runtimeVersion("", cfg->AgentVersion);
  }
  printToStdout(version + "\n");
}

void runCLI(const std::vector<std::string>& args) {
  ServiceOptions opts = parseServiceOptions(args);
  agent::Runtime runtime;
  auto agent = app::newAgent(opts.ConfigPath, opts.Debug, runtime.executor());
  if (!agent) log::fatal("load config failed: " + agent.error().message);
  if (opts.Debug) log::line("debug mode enabled");
  // Either way the process ends through log::fatal, with a thrown exception's message taking the
  // place of the returned error.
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
