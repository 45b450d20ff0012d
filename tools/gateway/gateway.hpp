// The gateway as one object: binds the agent endpoint and the configured doors,
// and serves them on the given executor (the gateway's one event-loop thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "gateway/options.hpp"

namespace corvane::gateway {

class Gateway {
 public:
  // Binds every address (port 0 picks a free one) and starts accepting.
  static Result<std::shared_ptr<Gateway>> start(boost::asio::any_io_executor executor, Options options);
  virtual ~Gateway() = default;

  // Bound ports; 0 for a door that is off.
  virtual uint16_t agentPort() const = 0;
  virtual uint16_t httpPort() const = 0;
  virtual uint16_t tcpPort() const = 0;
  virtual uint16_t grpcPort() const = 0;
  // ws://host:port/ or wss://host:port/
  virtual std::string agentURL() const = 0;
  virtual bool agentConnected() const = 0;

  // Stops accepting and disconnects the agent. Call on the gateway's thread.
  virtual void stop() = 0;
};

}  // namespace corvane::gateway
