// How a request becomes an HTTP/2 header block: pseudo-header fields first,
// names in lower case, the fields of the HTTP/1.1 connection left out.
#pragma once

#include <optional>

#include "net/h2_session.hpp"
#include "net/http_client.hpp"

namespace corvane::net {

// `bodyLength` is the length of a whole body, none for a body streamed over time.
// `addGzip` asks for gzip on the caller's behalf.
H2HeaderList requestHeaderList(const Request& req, std::optional<size_t> bodyLength, bool addGzip);

}  // namespace corvane::net
