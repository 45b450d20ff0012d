// Proxy selection from the usual environment variables (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY and their lower-case forms), as HTTP clients conventionally read them.
// Loopback and localhost destinations never go through a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::net {

struct ProxyEndpoint {
  std::string host;           // without brackets
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carries credentials; never log it
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnvironment();

// The proxy to use for a request with `scheme` ("http"/"ws" or "https"/"wss") to
// host:port, or nullopt for a direct connection. Fails only for an unusable proxy setting.
Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host,
                                              std::string_view port, const EnvLookup& env);

// Whether a NO_PROXY list exempts host:port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The CONNECT request line and headers for a tunnel to host:port.
std::string connectRequest(std::string_view host, std::string_view port, std::string_view authorization);

}  // namespace corvane::net
