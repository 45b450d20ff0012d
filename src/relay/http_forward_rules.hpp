// The rules of HTTP forwarding that need no network: where a request goes, which
// gateway headers reach the target, and how a response is laid out for the
// gateway. Shared with the gRPC relay, which differs in one header rule.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "protocol/messages.hpp"

namespace corvane::relay {

// Host, Connection and Content-Length come from the agent's own request, never
// from the gateway.
bool isDroppedRequestHeader(std::string_view name);

enum class EmptyListRule {
  skip,    // an empty headers_multi list leaves the header as `headers` set it
  remove,  // an empty list removes the header
};

// `headers` first (one value each, replacing), then `headers_multi` (replacing
// every value of the name with the list), names in canonical form.
void copyGatewayHeaders(const protocol::StringMap& headers, const protocol::ListMap& multi, EmptyListRule rule,
                        net::Headers& out);

// headers: first value of every name; headers_multi and trailers: every value in
// the order received.
void fillResponseMaps(const net::Headers& headers, const net::Headers& trailers, protocol::HTTPResponse& out);

}  // namespace corvane::relay
