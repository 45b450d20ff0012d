// Which headers cross the tunnel. Hop-by-hop headers describe one connection
// (client to gateway, or target to agent), never the end-to-end message, so the
// gateway drops them both ways and frames bodies itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/messages.hpp"

namespace corvane::gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Connection, Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade
// (any letter case).
bool isHopByHop(std::string_view name);

// A client's request headers as "headers" (first value of each name) and
// "headers_multi" (only names with several values; all of them in order). Names
// differing only in letter case are one header. Dropped: hop-by-hop headers,
// those the Connection header names, Host (the message carries it apart) and
// Content-Length (the agent sets it from the body).
void splitRequestHeaders(const HeaderList& fields, protocol::StringMap& headers, protocol::ListMap& multi);

// The headers to write to the client from an agent's answer: every value of
// "headers_multi", and "headers" for names it lacks; hop-by-hop headers and
// Content-Length dropped (the gateway frames the body itself).
HeaderList responseHeaders(const protocol::StringMap& headers, const protocol::ListMap& multi);

}  // namespace corvane::gateway
