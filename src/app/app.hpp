// Where the program is put together: the route table (which handler serves which
// message type, and how its messages are ordered) and the agent built with it.
// The one folder that sees both agent/ and relay/.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace corvane::app {

// The handler for a message type, or nullptr for a type the agent does not serve.
const agent::Route* findRoute(std::string_view type);

// An agent that serves the routes above.
std::shared_ptr<agent::Agent> makeAgent(config::Config cfg, bool debug,
                                        boost::asio::any_io_executor executor);

// Loads the configuration and builds the agent; the loading error is returned unchanged.
Result<std::shared_ptr<agent::Agent>> newAgent(const std::string& cfgPath, bool debug,
                                               boost::asio::any_io_executor executor);

}  // namespace corvane::app
