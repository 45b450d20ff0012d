// Checks and texts both HTTP clients share: what a request must satisfy before
// any connection is made, and how their errors name the request.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace corvane::net {

// `Get "http://svc/x"`: the prefix of every error of a send (password masked).
std::string requestErrorPrefix(std::string_view method, const URL& url);

// Method, host and header fields valid to send (scheme rules are each client's).
Status checkRequest(const Request& request);

// Whether the client should ask for gzip itself: no Accept-Encoding and no Range
// from the caller, and not a HEAD request.
bool wantsTransparentGzip(const Request& request);

// Header fields the clients write themselves and never copy from Request::headers.
bool isClientManagedHeader(std::string_view canonicalName);

}  // namespace corvane::net
