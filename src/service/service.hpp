// The service-management layer: registers the agent with the host's service
// manager (systemd, upstart, OpenRC or System V init), carries out the control
// actions there, and runs the agent as the service until a stop signal.
#pragma once

#include "common/result.hpp"
#include "service/definition.hpp"
#include "service/manager.hpp"

#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace corvane::service {

class Service;

// What the service manager drives.
class Program {
 public:
  virtual ~Program() = default;
  // Starts the work and returns at once.
  virtual Status Start(Service& service) = 0;
  virtual Status Stop(Service& service) = 0;
};

class Service {
 public:
  Service(Definition def, Program& program, std::unique_ptr<Manager> manager)
      : def_(std::move(def)), program_(program), manager_(std::move(manager)) {}

  const Definition& definition() const { return def_; }
  const Manager& manager() const { return *manager_; }

  // "install", "uninstall", "start", "stop" or "restart" on the host's manager.
  // Every failure reads "Failed to <action> <display name>: <cause>".
  Status Control(std::string_view action);

  // Start, then wait for SIGTERM or SIGINT, then Stop. Other threads must be
  // running io: the signal is waited for there.
  Status Run(boost::asio::io_context& io);

 private:
  Definition def_;
  Program& program_;
  std::unique_ptr<Manager> manager_;
};

// Checks the definition (checkDefinition) and binds it to the host's manager.
Result<std::unique_ptr<Service>> newService(Program& program, Definition def, const Host& host);

// This machine: root "/", commands through posix_spawn, and the manager
// detected on first use (once per process).
const Host& systemHost();

}  // namespace corvane::service
