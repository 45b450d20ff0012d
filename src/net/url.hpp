// URL references as RFC 3986 writes them, split into the parts the clients and
// dialers need. Parsing keeps text as written (percent escapes included) apart
// from the scheme, which is case-insensitive and kept in lower case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::net {

struct URL {
  std::string scheme;       // lower case; empty for a relative reference
  std::string userinfo;     // as written, without the '@'; never logged
  bool hasUserinfo = false;  // "http://@host" has an empty userinfo
  std::string hostPort;     // the authority's host and port as written: "[::1]:8080", "svc", "svc:80"
  std::string host;         // hostPort without port and without IPv6 brackets: "::1"
  std::string port;         // as written, digits only; empty when none
  std::string path;         // as written, percent escapes kept; may be empty
  std::string rawQuery;     // after '?', without it
  bool hasQuery = false;    // "http://svc/?" keeps its empty query
  std::string fragment;     // after '#', without it
  bool hasAuthority = false;

  // The port to connect to: the written one, or the scheme's default (0 when unknown).
  uint16_t effectivePort() const;
  // Path and query as sent in a request line: "/" for an empty path.
  std::string requestTarget() const;
  // "host:port" with brackets for IPv6, for Host headers and CONNECT; the port only
  // when the URL names one.
  const std::string& authority() const { return hostPort; }
  // The whole URL again; the userinfo's password, if any, is shown as "xxxxx".
  std::string redacted() const;
  // The whole URL again, exactly re-assembled from its parts.
  std::string toString() const;
};

// `text` with the password of a URL's userinfo shown as "xxxxx", for log lines and
// error texts; any other text as it is.
std::string maskedURL(std::string_view text);

// Parses an absolute URL or a relative reference. The error text names the input
// (the password of a userinfo masked) and what is wrong with it, as in
// `parse "http://[::1": missing ']' in host`.
Result<URL> parseURL(std::string_view text);

// 80 for http and ws, 443 for https and wss, 0 otherwise.
uint16_t defaultPort(std::string_view scheme);

}  // namespace corvane::net
