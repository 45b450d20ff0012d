/*
 * Builds the agent context shared with relay and update code and reports the version it runs as.
 * The target connection pool is created on the context's executor only when TargetKeepAlive is
 * set.
 */
#include "tunnel/context.hpp"

#include "common/build_version.hpp"
#include "net/connection_pool.hpp"

namespace corvane::tunnel {

// targetPool_ is declared after cfg_ and executor_, so both are already set when its initializer
// reads them.
AgentContext::AgentContext(config::Config cfg, bool debug, boost::asio::any_io_executor executor)
    : cfg_(std::move(cfg)),
      debug_(debug),
      executor_(std::move(executor)),
      targetPool_(cfg_.TargetKeepAlive ? net::ConnectionPool::create(executor_) : nullptr) {}

AgentContext::~AgentContext() = default;

std::string AgentContext::runtimeVersion() const {
  return corvane::runtimeVersion(buildVersion(), cfg_.AgentVersion);
}

}  // namespace corvane::tunnel
