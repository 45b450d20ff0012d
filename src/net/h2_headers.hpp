// How a request becomes an HTTP/2 header block: pseudo-header fields first,
// names in lower case, the fields of the HTTP/1.1 connection left out. And what
// a response head received over HTTP/2 is given that the frames do not carry.
#pragma once

#include <optional>

#include "net/h2_session.hpp"
#include "net/http_client.hpp"

namespace corvane::net {

// `bodyLength` is the length of a whole body, none for a body streamed over time.
// `addGzip` asks for gzip on the caller's behalf.
H2HeaderList requestHeaderList(const Request& req, std::optional<size_t> bodyLength, bool addGzip);

// Sets the protocol, the reason phrase and the declared length (-1 when absent or
// not a plain number) on a head that has its status and fields.
void completeResponseHead(ResponseHead& head);

}  // namespace corvane::net
