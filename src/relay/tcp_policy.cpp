/*
 * Picks the text a TCP session targets and splits a URL's host part into host and port, filling in
 * 443 or 80 from the scheme when no port is written.
 */
#include "relay/tcp_policy.hpp"

#include "common/trim_space.hpp"
#include "net/text.hpp"

namespace corvane::relay {

std::string tcpTargetText(std::string_view messageTargetURL, std::string_view configuredTargetURL) {
  std::string_view text = trimUnicodeSpace(messageTargetURL);
  return std::string(text.empty() ? configuredTargetURL : text);
}

TCPAddress tcpAddressFor(std::string_view scheme, std::string_view hostPort) {
  bool secure = net::equalsIgnoreCase(scheme, "https") || net::equalsIgnoreCase(scheme, "wss");
  std::string defaultPort = secure ? "443" : "80";

  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    // An unclosed bracket keeps everything after "[" as the host: "[::1" gives host "::1" and the
    // default port.
    if (close == std::string_view::npos) return {std::string(hostPort.substr(1)), defaultPort};
    std::string host(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (after.empty()) return {host, defaultPort};
    // A colon after "]" is skipped: "[::1]:5432" gives "::1" and "5432".
    return {host, std::string(after.substr(after.front() == ':' ? 1 : 0))};
  }
  size_t colon = hostPort.rfind(':');
  // Without a colon the whole text is the host: "svc" with scheme "wss" gives "svc" and "443".
  if (colon == std::string_view::npos) return {std::string(hostPort), defaultPort};
  // The last colon splits the text: "svc:5432" gives "svc" and "5432", and "svc:" gives an empty
  // port.
  return {std::string(hostPort.substr(0, colon)), std::string(hostPort.substr(colon + 1))};
}

}  // namespace corvane::relay
