// What relay/ and update/ see of the agent: its configuration, debug logging, the
// way to the gateway, the session tables and the target connection pool. The Agent
// (agent/) is the one implementation; nothing below agent/ includes agent/.
#pragma once

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "protocol/codec.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/sessions.hpp"

namespace corvane::net {
class ConnectionPool;
}

namespace corvane::tunnel {

class AgentContext {
 public:
  AgentContext(config::Config cfg, bool debug, boost::asio::any_io_executor executor);
  virtual ~AgentContext();
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  const config::Config& cfg() const { return cfg_; }
  bool debug() const { return debug_; }
  // Updates are applied only outside debug runs.
  bool allowAutoUpdateApply() const { return !debug_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // The version the agent runs as: the build's version, else the configured agent_version.
  std::string runtimeVersion() const;

  template <class... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (debug_) log::line("[debug] " + fmt::format(format, std::forward<Args>(args)...));
  }

  // The only way to send anything to the gateway outside a session: queues one
  // message, whole, after the ones before it, on the current connection; waits only
  // while that connection's queue is full. "connection is not available" between
  // connections.
  virtual boost::asio::awaitable<Status> writeJSON(std::string encodedLine) = 0;
  template <class Record>
  boost::asio::awaitable<Status> writeJSON(const Record& record) {
    return writeJSON(protocol::encode(record));
  }

  // Keeps the agent alive for a task that outlives the handler that started it.
  virtual std::shared_ptr<AgentContext> share() = 0;

  // Connections to targets kept between requests; null unless target_keep_alive.
  const std::shared_ptr<net::ConnectionPool>& targetPool() const { return targetPool_; }

  SessionRegistry<WSSession>& wsSessions() { return wsSessions_; }
  SessionRegistry<TCPSession>& tcpSessions() { return tcpSessions_; }
  SessionRegistry<GRPCStreamSession>& grpcSessions() { return grpcSessions_; }

 private:
  const config::Config cfg_;
  const bool debug_;
  boost::asio::any_io_executor executor_;

  SessionRegistry<WSSession> wsSessions_;
  SessionRegistry<TCPSession> tcpSessions_;
  SessionRegistry<GRPCStreamSession> grpcSessions_;

  std::shared_ptr<net::ConnectionPool> targetPool_;
};

}  // namespace corvane::tunnel
