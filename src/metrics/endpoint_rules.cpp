/*
 * Parses the configured metrics address into an IP literal and a port, and maps a request's method
 * and target to the reply that the socket code sends.
 */
#include "metrics/endpoint_rules.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace corvane::metrics {
namespace {

bool isIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Error("metrics_address \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon splits host from port, so colons inside an IPv6 literal stay in the host:
  // "[::1]:9464" gives host "[::1]" and port "9464".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("want host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejects an empty port, a sign, trailing text such as "80x", and any value over 65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalid("the port is not a number from 0 to 65535");
  }
  ListenAddress address;
  address.port = static_cast<uint16_t>(value);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.ip = std::string(host.substr(1, host.size() - 2));
    if (!isIPv6(address.ip)) return invalid("not an IPv6 address in brackets");
    return address;
  }
  address.ip = host == "localhost" ? "127.0.0.1" : std::string(host);
  // An unbracketed IPv6 address such as "::1:80" fails here, since host "::1" is not an IPv4
  // literal.
  if (!isIPv4(address.ip)) return invalid("the host must be an IP address (IPv6 in brackets) or localhost");
  return address;
}

EndpointReply routeEndpoint(std::string_view method, std::string_view target, bool ready) {
  // The method is checked first, so a POST to an unknown path gets 405, not 404.
  if (method != "GET" && method != "HEAD") return {405, false, "method not allowed\n"};
  // The query is dropped, so "/metrics?x=1" routes as /metrics.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/metrics") return {200, true, {}};
  if (path == "/healthz") return {200, false, "ok\n"};
  if (path == "/ready") return ready ? EndpointReply{200, false, "ready\n"} : EndpointReply{503, false, "not ready\n"};
  return {404, false, "not found\n"};
}

}  // namespace corvane::metrics
