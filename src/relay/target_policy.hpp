// Where a relayed request or session goes: the target base (the message's
// target_url, else the configured one) followed by the message's path. The
// gateway names the target; a path only names something on it, so a path that
// could move the request to another host, port or scheme is refused. Shared by
// "http_request", "ws_open" and "grpc_stream_open".
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/url.hpp"

namespace corvane::relay {

// The message's target (white space trimmed) or, when that is empty, the
// configured one as it stands; every trailing "/" removed.
std::string_view targetBase(std::string_view messageTargetURL, std::string_view configuredTargetURL);

// The base followed by `path` as it came. An empty path, one that begins with "/"
// and one that begins with "?" (a query on the base) are accepted; any other is
// refused, and so is a path after which the URL's scheme, user information, host
// or port differ from the base's. A base that does not parse is left for the
// caller's URL parser to report, unless the path would make it parse.
Result<std::string> formTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                                  std::string_view path);

// formTargetURL's URL with what net::parseURL made of it, parse error included, so
// that a forwarded request parses its target once.
struct TargetURL {
  std::string text;
  Result<net::URL> parsed;
};
Result<TargetURL> parseTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                                 std::string_view path);

}  // namespace corvane::relay
