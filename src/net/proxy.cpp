/*
 * Chooses a proxy for a destination from environment settings and builds the CONNECT request for a
 * tunnel through it. proxyFor returns a direct connection for loopback hosts first, then takes the
 * HTTPS or HTTP setting by scheme, lets a NO_PROXY match exempt the destination, and only then
 * parses the setting into host, port and Basic credentials. The environment is read only through
 * the EnvLookup passed in; processEnvironment wraps getenv.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/text.hpp"
#include "protocol/base64.hpp"

namespace corvane::net {
namespace {

// An empty value counts as unset, so an empty upper-case variable falls through to the lower-case
// one.
std::optional<std::string> firstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool isLoopback(std::string_view host) {
  std::string h = asciiLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Splits "host:port", "[v6]:port", "host" into host and port (port may be empty).
void splitHostPort(std::string_view text, std::string& host, std::string& port) {
  // The host is what lies between the brackets, and the port is taken only when a colon follows
  // the closing one: "[::1]:8080" gives "::1" and "8080". With no closing bracket, everything
  // after "[" is the host.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    host = std::string(text.substr(1, close == std::string_view::npos ? text.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
      port = std::string(text.substr(close + 2));
    return;
  }
  auto colon = text.rfind(':');
  // Splits only on a single colon, so a bare IPv6 address such as "::1" stays whole as the host.
  if (colon != std::string_view::npos && text.find(':') == colon) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else {
    host = std::string(text);
  }
}

// Matches only when the network and the host parse as addresses of the same family, so a host name
// never matches a range.
bool cidrContains(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16]{}, b[16]{};
  int len = 0;
  std::string h(host);
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, h.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 && inet_pton(AF_INET6, h.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = asciiLower(host);
  size_t start = 0;
  // Runs while start <= size so the entry after the last comma is read too; setting start past the
  // end stops the loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = asciiLower(trimASCIISpace(noProxy.substr(start, comma == noProxy.npos ? noProxy.npos : comma - start)));
    start = comma == noProxy.npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, h)) return true;
      continue;
    }
    std::string entryHost, entryPort;
    splitHostPort(entry, entryHost, entryPort);
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" becomes ".example.com" and follows the subdomain-only rule below.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with('.')) {
      // ".example.com" matches "a.example.com" but not "example.com" itself.
      if (h.ends_with(entryHost)) return true;  // subdomains only
      continue;
    }
    // A plain entry matches the host itself or a subdomain; requiring the dot keeps
    // "badexample.com" from matching "example.com".
    if (h == entryHost || (h.size() > entryHost.size() && h.ends_with("." + entryHost))) return true;
  }
  return false;
}

Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host,
                                              std::string_view port, const EnvLookup& env) {
  // Checked before any variable is read, so loopback stays direct even with a proxy set.
  if (isLoopback(host)) return std::optional<ProxyEndpoint>{};
  std::string s = asciiLower(scheme);
  // "wss" takes the HTTPS setting like "https"; any other scheme takes the HTTP one.
  bool secure = s == "https" || s == "wss";
  auto setting = secure ? firstSet(env, "HTTPS_PROXY", "https_proxy") : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (!setting) return std::optional<ProxyEndpoint>{};
  if (auto noProxy = firstSet(env, "NO_PROXY", "no_proxy"); noProxy && noProxyMatches(*noProxy, host, port))
    return std::optional<ProxyEndpoint>{};

  std::string_view text = trimASCIISpace(*setting);
  std::string_view proxyScheme = "http";
  // A setting without a scheme, e.g. "proxy:3128", is taken as an http proxy.
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    proxyScheme = text.substr(0, sep);
    text.remove_prefix(sep + 3);
  }
  if (asciiLower(proxyScheme) != "http")
    return Error("unsupported proxy scheme \"" + std::string(proxyScheme) + "\" (only http proxies are supported)");
  // Any path after the authority is ignored.
  text = text.substr(0, text.find('/'));
  ProxyEndpoint proxy;
  // The last "@" separates the credentials, so an unencoded "@" in the password stays part of it.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    // user ":" password, the colon also when there is no password; each decoded apart,
    // so that an encoded colon stays in its part.
    std::string_view user = text.substr(0, at), password;
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
      password = user.substr(colon + 1);
      user = user.substr(0, colon);
    }
    std::string credentials = percentDecode(user) + ":" + percentDecode(password);
    proxy.authorization = "Basic " + protocol::base64::encode(credentials);
    text.remove_prefix(at + 1);
  }
  splitHostPort(text, proxy.host, proxy.port);
  if (proxy.host.empty()) return Error("invalid proxy setting: no host");
  // Port 80 when the setting names none.
  if (proxy.port.empty()) proxy.port = "80";
  return std::optional<ProxyEndpoint>(std::move(proxy));
}

// A host containing a colon is bracketed: "::1" and "443" give "[::1]:443" on the request line and
// in Host.
std::string connectRequest(std::string_view host, std::string_view port, std::string_view authorization) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + std::string.
  std::string authority;
  if (host.find(':') != std::string_view::npos) {
    authority.append("[").append(host).append("]");
  } else {
    authority.append(host);
  }
  authority.append(":").append(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty()) req.append("Proxy-Authorization: ").append(authorization).append("\r\n");
  req.append("\r\n");
  return req;
}

}  // namespace corvane::net
