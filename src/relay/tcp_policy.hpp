// Rules of the TCP relay that need no sockets: which target text a "tcp_open" uses
// and which host and port it connects to.
#pragma once

#include <string>
#include <string_view>

namespace corvane::relay {

// The message's target (trimmed), or the configured one as it stands when that is empty.
std::string tcpTargetText(std::string_view messageTargetURL, std::string_view configuredTargetURL);

struct TCPAddress {
  std::string host;  // without IPv6 brackets; empty means the local host
  std::string port;
};

// The address for a URL's scheme and its host part as written ("svc", "svc:5432",
// "[::1]:5432"): the written port, else 443 for https/wss and 80 for any other scheme.
// A bracketed IPv6 literal without a port gets the default port too.
TCPAddress tcpAddressFor(std::string_view scheme, std::string_view hostPort);

}  // namespace corvane::relay
