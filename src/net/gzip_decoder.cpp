/*
 * Wraps one zlib inflate stream in gzip-only mode. decode feeds it slices of the caller's input
 * and output, and finish checks that the input did not stop inside a member. A zlib error is
 * sticky: every later decode and finish fails.
 */
#include "net/gzip_decoder.hpp"

#include <zlib.h>

#include <limits>

namespace corvane::net {

struct GzipDecoder::State {
  z_stream z{};
  bool inMember = false;  // a member was started and has not ended
  bool failed = false;
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  inflateInit2(&s_->z, 16 + MAX_WBITS);  // 16: gzip wrapper only
}

GzipDecoder::~GzipDecoder() { inflateEnd(&s_->z); }

Result<size_t> GzipDecoder::decode(std::string_view& in, std::span<char> out) {
  if (s_->failed) return Error("gzip: invalid data");
  z_stream& z = s_->z;
  size_t written = 0;
  while (written < out.size() && !in.empty()) {
    // zlib's counters are uInt, so each pass offers at most that many bytes and the loop takes the
    // rest.
    constexpr size_t kMax = std::numeric_limits<uInt>::max();
    size_t inLen = std::min(in.size(), kMax);
    size_t outLen = std::min(out.size() - written, kMax);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(inLen);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    z.avail_out = static_cast<uInt>(outLen);
    // Set before each pass and cleared only at a member's end, so input that runs out mid-member
    // makes finish fail.
    s_->inMember = true;
    int rc = inflate(&z, Z_NO_FLUSH);
    in.remove_prefix(inLen - z.avail_in);
    written += outLen - z.avail_out;
    if (rc == Z_STREAM_END) {
      s_->inMember = false;
      inflateReset(&z);  // another member may follow
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // needs more input or more room
    if (rc != Z_OK) {
      s_->failed = true;
      return Error(std::string("gzip: invalid data: ") + (z.msg ? z.msg : "inflate failed"));
    }
  }
  return written;
}

Status GzipDecoder::finish() const {
  if (s_->failed) return Error("gzip: invalid data");
  if (s_->inMember) return Error("unexpected EOF");
  return Status::success();
}

}  // namespace corvane::net
