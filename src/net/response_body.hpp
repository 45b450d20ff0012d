// What the HTTP clients do to response body bytes before the caller gets them:
// nothing, or gunzip them when the client asked for gzip on the caller's behalf.
// No sockets here: the clients hand in what they received.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "net/gzip_decoder.hpp"
#include "net/http_client.hpp"

namespace corvane::net {

class ResponseBody {
 public:
  // With `addedGzip` (the client asked for gzip, not the caller) a gzipped answer
  // is decoded, and `head` is made to describe the decoded body.
  void begin(ResponseHead& head, bool addedGzip);

  struct Step {
    size_t taken = 0;     // bytes of `received` used up
    size_t produced = 0;  // bytes written to `into`; 0 while gzip needs more input
  };
  Result<Step> take(std::string_view received, std::span<char> into);

  // At the end of the received body: fails for a gzip stream cut short.
  Status finish() const;

  // True when bytes are handed out as received (no decoding).
  bool passesThrough() const { return gzip_ == nullptr; }

 private:
  std::unique_ptr<GzipDecoder> gzip_;
};

}  // namespace corvane::net
