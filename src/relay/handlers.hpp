// Handlers of the gateway's messages. Each gets the whole raw message, decodes
// its own record and answers through Agent::writeJSON.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace corvane::agent {
class Agent;
}

namespace corvane::relay {

}  // namespace corvane::relay
