/*
 * Builds the HTTP/2 header block for an outgoing request and fills in the parts of a received
 * response head that HTTP/2 frames do not carry. requestHeaderList puts the four pseudo-header
 * fields first, then the caller's fields lower-cased and filtered, then a default user-agent, a
 * content-length and accept-encoding as needed.
 */
#include "net/h2_headers.hpp"

#include "net/text.hpp"

#ifndef CORVANE_BUILD_VERSION
#define CORVANE_BUILD_VERSION "dev"
#endif

namespace corvane::net {
namespace {

// Request header fields that are about the HTTP/1.1 connection and must not
// appear in HTTP/2 (a peer resets the stream for them).
bool isConnectionSpecific(std::string_view lowerName) {
  // Names must already be lower-cased. host is dropped because :authority carries it, and
  // content-length because it is recomputed from bodyLength below.
  return lowerName == "connection" || lowerName == "proxy-connection" || lowerName == "keep-alive" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "host" ||
         lowerName == "content-length" || lowerName == "trailer";
}

}  // namespace

H2HeaderList requestHeaderList(const Request& req, std::optional<size_t> bodyLength, bool addGzip) {
  H2HeaderList list;
  list.add(":method", req.method);
  list.add(":scheme", req.url.scheme);
  list.add(":authority", req.authority.empty() ? req.url.hostPort : req.authority);
  list.add(":path", req.url.requestTarget());
  bool hasUserAgent = false;
  for (const auto& f : req.headers.fields()) {
    std::string name = asciiLower(f.name);
    if (isConnectionSpecific(name)) continue;
    // te survives only with the value "trailers", in any case and with surrounding spaces trimmed.
    if (name == "te" && !equalsIgnoreCase(trimASCIISpace(f.value), "trailers")) continue;
    if (name == "user-agent") hasUserAgent = true;
    list.add(std::move(name), f.value);
  }
  if (!hasUserAgent) list.add("user-agent", "corvane/" CORVANE_BUILD_VERSION);
  // A streamed body (nullopt) gets no content-length. An empty whole body gets "0" only for POST,
  // PUT or PATCH; a GET with bodyLength 0 gets none.
  if (bodyLength) {
    if (*bodyLength > 0) {
      list.add("content-length", std::to_string(*bodyLength));
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      list.add("content-length", "0");
    }
  }
  if (addGzip) list.add("accept-encoding", "gzip");
  return list;
}

void completeResponseHead(ResponseHead& head) {
  head.proto = "HTTP/2.0";
  head.reason = reasonPhrase(head.status);
  head.contentLength = -1;
  std::string_view declared = head.headers.get("Content-Length");
  // Only plain digits are accepted, at most 18 of them, so stoll cannot overflow. "-1", "12a" or
  // an empty value leave -1.
  if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string_view::npos &&
      declared.size() < 19) {
    head.contentLength = std::stoll(std::string(declared));
  }
}

}  // namespace corvane::net
