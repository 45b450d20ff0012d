/*
 * Builds the service definition for the host's service manager and the program object that the
 * manager drives. newManagedService creates the serviceProgram first and passes a reference to it
 * to service::newService. That makes the program the owner that must outlive the service, and
 * ManagedService holds both of them. Start loads the configuration and spawns Agent::Run on the
 * stored executor, and the program keeps the agent's shared pointer.
 */
#include "cli/managed_service.hpp"

#include "app/app.hpp"
#include "log/log.hpp"
#include "update/executable_path.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <filesystem>

namespace corvane::cli {

Status serviceProgram::Start(service::Service&) {
  // An empty executor is what the service commands pass, so starting from one is refused.
  if (!executor_) return Error("the service has no event loop to run the agent on");
  // Never debug logging under the service manager; updates may be applied.
  Result<std::shared_ptr<agent::Agent>> loaded = app::newAgent(cfgPath, false, executor_);
  if (!loaded) {
    log::line("load config failed: " + loaded.error().message);
    return {};
  }
  agent = loaded.value();
  // Unlike the foreground mode, an agent that ends is only logged, not fatal.
  boost::asio::co_spawn(executor_, agent->Run(), [](std::exception_ptr e, Error stopped) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        stopped = Error(ex.what());
      }
    }
    log::line("agent stopped: " + stopped.message);
  });
  return {};
}

Result<ManagedService> newManagedService(const std::string& cfgPath, const std::string& serviceName,
                                         const std::string& displayName, bool /*debug*/,
                                         const service::Host& host, boost::asio::any_io_executor executor) {
  Result<std::string> executable = update::ResolveExecutablePath();
  if (!executable) return executable.error();

  service::Definition def;
  // Example: an empty service name and display name both become "Corvane".
  def.Name = serviceName.empty() ? "Corvane" : serviceName;
  def.DisplayName = displayName.empty() ? def.Name : displayName;
  def.Description = "Corvane";
  def.Executable = *executable;
  def.WorkingDirectory = std::filesystem::path(*executable).parent_path().string();
  // The manager reruns this executable with these flags, which parseServiceOptions reads back.
  // debug is left out, so a managed agent never runs with debug logging.
  def.Arguments = {"-config", cfgPath, "-service-name", def.Name, "-display-name", def.DisplayName};

  ManagedService managed;
  managed.program = std::make_unique<serviceProgram>(cfgPath, std::move(executor));
  // service::newService gets a reference to the program object, and the unique_ptr keeps that
  // object at one address after managed is moved out.
  Result<std::unique_ptr<service::Service>> svc = service::newService(*managed.program, std::move(def), host);
  if (!svc) return svc.error();
  managed.service = std::move(svc).value();
  return managed;
}

}  // namespace corvane::cli
