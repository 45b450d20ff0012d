// Streaming gzip decoding for response bodies the client asked to be gzipped.
// Memory stays at zlib's window however large the body is.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace corvane::net {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `in` (consumed bytes are removed) into `out`; returns
  // the number of bytes written, which may be 0 when more input is needed.
  // Concatenated gzip members decode as one stream.
  Result<size_t> decode(std::string_view& in, std::span<char> out);

  // At the end of the input: fails when it stopped inside a member.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::net
