// The Agent: the one long-lived object of the process. It owns the control
// connection to the gateway (dial, auth, heartbeats, read and dispatch, cleanup,
// reconnect), the single serialised writer to it, and the session registries.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "agent/registry.hpp"
#include "agent/sessions.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "net/message_limit.hpp"
#include "protocol/codec.hpp"

namespace corvane::net {
class ConnectionPool;
}

namespace corvane::update {
class PeriodicUpdateChecks;
}

namespace corvane::agent {

class ControlChannel;
class Dispatcher;

// Largest message accepted from the gateway.
inline constexpr uint64_t gatewayWSReadLimit = net::kMaxMessageSize;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(config::Config cfg, bool debug, boost::asio::any_io_executor executor);
  ~Agent();

  const config::Config& cfg() const { return cfg_; }
  bool debug() const { return debug_; }
  bool allowAutoUpdateApply() const { return allowAutoUpdateApply_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // The version the agent runs as: the build's version, else the configured agent_version.
  std::string runtimeVersion() const;

  template <class... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (debug_) log::line("[debug] " + fmt::format(format, std::forward<Args>(args)...));
  }

  // Runs until stop(): the start-up update check, the periodic checks, then
  // connect, serve, clean up, wait and reconnect, forever.
  boost::asio::awaitable<Error> Run();
  // Lives through exactly one control connection; says why it ended.
  boost::asio::awaitable<Error> runOnce();

  // The only way to send anything to the gateway: queues one message, whole, after
  // the ones before it, on the current connection; waits only while that
  // connection's queue is full. "connection is not available" between connections.
  boost::asio::awaitable<Status> writeJSON(std::string encodedLine);
  template <class Record>
  boost::asio::awaitable<Status> writeJSON(const Record& record) {
    return writeJSON(protocol::encode(record));
  }

  // Connections to targets kept between requests; null unless target_keep_alive.
  const std::shared_ptr<net::ConnectionPool>& targetPool() const { return targetPool_; }

  SessionRegistry<WSSession>& wsSessions() { return wsSessions_; }
  SessionRegistry<TCPSession>& tcpSessions() { return tcpSessions_; }
  SessionRegistry<GRPCStreamSession>& grpcSessions() { return grpcSessions_; }

  // Ends Run at its next step and drops the current connection (tests and shutdown).
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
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

  const config::Config cfg_;
  const bool debug_;
  const bool allowAutoUpdateApply_;
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> controlStrand_;

  std::mutex connMu_;                         // guards channel_ (short sections only)
  std::shared_ptr<ControlChannel> channel_;   // set while a control connection exists

  SessionRegistry<WSSession> wsSessions_;
  SessionRegistry<TCPSession> tcpSessions_;
  SessionRegistry<GRPCStreamSession> grpcSessions_;

  std::shared_ptr<net::ConnectionPool> targetPool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<boost::asio::steady_timer> retryTimer_;
  std::shared_ptr<update::PeriodicUpdateChecks> periodicUpdateChecks_;  // set by Run, on the control strand
};

// Loads the configuration and builds the agent; the loading error is returned unchanged.
Result<std::shared_ptr<Agent>> newAgent(const std::string& cfgPath, bool debug,
                                        boost::asio::any_io_executor executor);

}  // namespace corvane::agent
