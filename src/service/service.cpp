/*
 * Binds a checked definition to the host's service manager and runs the program as that service.
 * Control maps an action name to one Manager call and rewrites any failure with the action and
 * display name. Run starts the program, blocks until a termination signal is handled on the
 * io_context, then stops the program. systemHost builds the process-wide host once.
 */
#include "service/service.hpp"

#include "service/detect.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>
#include <csignal>
#include <future>

namespace corvane::service {

Status Service::Control(std::string_view action) {
  Status result;
  if (action == "install") {
    result = manager_->install();
  } else if (action == "uninstall") {
    result = manager_->uninstall();
  } else if (action == "start") {
    result = manager_->start();
  } else if (action == "stop") {
    result = manager_->stop();
  } else if (action == "restart") {
    result = manager_->restart();
  } else {
    // An unknown action also passes through the rewrite below and reads "Failed to foo <name>:
    // Unknown action foo".
    result = Error(fmt::format("Unknown action {}", action));
  }
  if (result) return result;
  // The cause's error code is kept; only the message gains the action and name.
  return Error(fmt::format("Failed to {} {}: {}", action, def_.shownName(), result.error().message),
               result.error().code);
}

Status Service::Run(boost::asio::io_context& io) {
  // Listen before starting, so that an early stop signal is not lost to the
  // default action. The handler may outlive this call (aborted wait), hence
  // the shared promise.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> stopSignal = stopped->get_future();
  signals.async_wait([stopped](const boost::system::error_code& ec, int) {
    // An aborted wait sets ec and leaves the promise unset, so only a real signal releases the
    // future; the wait is armed once, so set_value runs at most once.
    if (!ec) stopped->set_value();
  });

  // When Start fails, Run returns at once: there is no wait and no Stop.
  if (Status s = program_.Start(*this); !s) return s;
  stopSignal.wait();
  return program_.Stop(*this);
}

Result<std::unique_ptr<Service>> newService(Program& program, Definition def, const Host& host) {
  // The definition is checked before any manager is built, so a rejected definition creates
  // nothing.
  if (Status s = checkDefinition(def); !s) return s.error();
  std::unique_ptr<Manager> manager = newManager(def, host);
  return std::make_unique<Service>(std::move(def), program, std::move(manager));
}

const Host& systemHost() {
  static SpawnRunner runner;
  // Function-local statics are initialised once, even with concurrent first calls; the runner is
  // declared first, so it exists when detectManager uses it and lives as long as the host that
  // points to it.
  static const Host host{"/", &runner, detectManager("/", runner)};
  return host;
}

}  // namespace corvane::service
