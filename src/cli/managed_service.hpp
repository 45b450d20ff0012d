// The agent as a program of the host's service manager: the service definition
// built from the command line, and the program object the manager drives.
#pragma once

#include "common/result.hpp"
#include "service/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

namespace corvane::agent {
class Agent;
}

namespace corvane::cli {

class serviceProgram final : public service::Program {
 public:
  // executor: where the agent runs; none for the service commands, which never start it.
  serviceProgram(std::string cfgPath, boost::asio::any_io_executor executor)
      : cfgPath(std::move(cfgPath)), executor_(std::move(executor)) {}

  // Builds the agent and starts it; a configuration that cannot be loaded is
  // logged and leaves the service up and idle until it is stopped.
  Status Start(service::Service& service) override;
  // The process ends right after, without winding the agent down.
  Status Stop(service::Service& service) override { return {}; }

 private:
  std::string cfgPath;
  std::shared_ptr<agent::Agent> agent;
  boost::asio::any_io_executor executor_;
};

struct ManagedService {
  std::unique_ptr<serviceProgram> program;
  std::unique_ptr<service::Service> service;  // refers to *program
};

// The definition: name (default "Corvane"), display name (default: the name),
// this executable and its directory, and the arguments -config <cfgPath>
// -service-name <name> -display-name <display name>. debug is never passed on.
Result<ManagedService> newManagedService(const std::string& cfgPath, const std::string& serviceName,
                                         const std::string& displayName, bool debug,
                                         const service::Host& host,
                                         boost::asio::any_io_executor executor = {});

}  // namespace corvane::cli
