/*
 * Passes response body bytes through unchanged or gunzips them, as begin decides from the head.
 * begin must run first. take then copies or decodes one chunk at a time, and finish checks that a
 * gzip stream ended where it should.
 */
#include "net/response_body.hpp"

#include <algorithm>

#include "net/text.hpp"

namespace corvane::net {

void ResponseBody::begin(ResponseHead& head, bool addedGzip) {
  // Only gzip that the client itself asked for is decoded; gzip the caller requested reaches the
  // caller raw.
  if (!addedGzip || !equalsIgnoreCase(head.headers.get("Content-Encoding"), "gzip")) return;
  gzip_ = std::make_unique<GzipDecoder>();
  head.headers.remove("Content-Encoding");
  head.headers.remove("Content-Length");
  head.contentLength = -1;
  head.uncompressed = true;
}

Result<ResponseBody::Step> ResponseBody::take(std::string_view received, std::span<char> into) {
  if (!gzip_) {
    size_t n = std::min(received.size(), into.size());
    std::copy_n(received.data(), n, into.data());
    return Step{n, n};
  }
  std::string_view rest = received;
  Result<size_t> n = gzip_->decode(rest, into);
  if (!n) return n.error();
  return Step{received.size() - rest.size(), *n};
}

Status ResponseBody::finish() const {
  if (!gzip_) return Status::success();
  return gzip_->finish();
}

}  // namespace corvane::net
