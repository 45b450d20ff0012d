// The Agent: the one long-lived object of the process. It owns the control
// connection to the gateway (dial, auth, heartbeats, read and dispatch, cleanup,
// reconnect) and the single serialised writer to it; the configuration and the
// session registries are its AgentContext, which is all relay/ and update/ see.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "agent/dispatcher.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "net/message_limit.hpp"
#include "tunnel/context.hpp"

namespace corvane::update {
class PeriodicUpdateChecks;
}

namespace corvane::tunnel {
class ControlChannel;
}

namespace corvane::agent {

// Largest message accepted from the gateway.
inline constexpr uint64_t gatewayWSReadLimit = net::kMaxMessageSize;

class Agent final : public tunnel::AgentContext, public std::enable_shared_from_this<Agent> {
 public:
  // `routes`: the message types the agent serves.
  Agent(config::Config cfg, bool debug, boost::asio::any_io_executor executor, RouteTable routes);
  ~Agent() override;

  // Runs until stop(): the start-up update check, the periodic checks, then
  // connect, serve, clean up, wait and reconnect, forever.
  boost::asio::awaitable<Error> Run();
  // Lives through exactly one control connection; says why it ended.
  boost::asio::awaitable<Error> runOnce();

  using AgentContext::writeJSON;
  boost::asio::awaitable<Status> writeJSON(std::string encodedLine) override;
  std::shared_ptr<AgentContext> share() override { return shared_from_this(); }

  // Ends Run at its next step and drops the current connection (tests and shutdown).
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  using ControlChannel = tunnel::ControlChannel;
  boost::asio::awaitable<Status> sendAuth();
  struct ConnectionTasks;
  // The tasks of one connection hold the agent like every other task.
  static boost::asio::awaitable<void> heartbeatLoop(std::shared_ptr<Agent> self,
                                                    std::shared_ptr<ConnectionTasks> tasks);
  // Pings a quiet gateway, and ends the connection when the gateway neither sends
  // anything nor takes our bytes for too long.
  static boost::asio::awaitable<void> livenessLoop(std::shared_ptr<Agent> self, std::shared_ptr<ControlChannel> channel,
                                                   std::shared_ptr<ConnectionTasks> tasks);
  void cleanupConnection();
  std::shared_ptr<ControlChannel> currentChannel();

  boost::asio::any_io_executor controlStrand_;  // a serialExecutor()

  std::mutex connMu_;                         // guards channel_ (short sections only)
  std::shared_ptr<ControlChannel> channel_;   // set while a control connection exists

  const RouteTable routes_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<boost::asio::steady_timer> retryTimer_;
  std::shared_ptr<update::PeriodicUpdateChecks> periodicUpdateChecks_;  // set by Run, on the control strand
};

}  // namespace corvane::agent
