// What the metrics endpoint answers, without sockets: the listen address it
// takes from the configuration and the reply to each request line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::metrics {

// The address the documentation suggests: loopback only.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1:9464";

struct ListenAddress {
  std::string ip;  // an IPv4 or IPv6 literal
  uint16_t port = 0;
};
// "IPv4:port", "[IPv6]:port" or "localhost:port"; port 0 lets the system choose.
Result<ListenAddress> parseListenAddress(std::string_view text);

struct EndpointReply {
  unsigned status = 200;
  bool exposition = false;  // the body is the metrics text, else `text`
  std::string_view text;
};
// The reply to a request for target with method; ready says whether the
// control connection is authenticated.
EndpointReply routeEndpoint(std::string_view method, std::string_view target, bool ready);

}  // namespace corvane::metrics
