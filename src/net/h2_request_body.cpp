/*
 * Serves a request body through nghttp2's read callback, either by copying a whole string out
 * piece by piece, tracked by sent_, or by reading a pipe without blocking. When the pipe has
 * nothing, read defers the stream and registers whenReadable; waiting_ keeps that to one
 * registration until readable() clears it.
 */
#include "net/h2_request_body.hpp"

#include <algorithm>
#include <span>

namespace corvane::net {

void H2RequestBody::set(std::string whole, std::shared_ptr<AsyncPipe> stream,
                        std::function<void()> whenReadable) {
  whole_ = std::move(whole);
  stream_ = std::move(stream);
  whenReadable_ = std::move(whenReadable);
}

std::optional<size_t> H2RequestBody::length() const {
  if (stream_) return std::nullopt;
  return whole_.size();
}

nghttp2_data_provider H2RequestBody::provider() {
  nghttp2_data_provider p{};
  p.read_callback = read;
  p.source.ptr = this;
  return p;
}

bool H2RequestBody::rewind() {
  // Only pipe bytes are lost once read. A whole body just resets sent_.
  if (taken_ > 0) return false;
  sent_ = 0;
  return true;
}

void H2RequestBody::closeRead() {
  if (stream_) stream_->closeRead();
}

ssize_t H2RequestBody::read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* self = static_cast<H2RequestBody*>(source->ptr);
  if (!self->stream_) {
    // For example, a 10-byte body read with length 4 gives 4, 4 and then 2, with EOF on the last
    // piece.
    size_t n = std::min(length, self->whole_.size() - self->sent_);
    std::copy_n(self->whole_.data() + self->sent_, n, buf);
    self->sent_ += n;
    if (self->sent_ == self->whole_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  AsyncPipe::ReadResult r = self->stream_->tryRead(std::span<char>(reinterpret_cast<char*>(buf), length));
  self->taken_ += r.n;
  if (r.n > 0) return static_cast<ssize_t>(r.n);
  if (r.eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!self->waiting_) {
    self->waiting_ = true;
    self->stream_->notifyWhenReadable(self->whenReadable_);
  }
  // The stream stays paused until its owner resumes it.
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace corvane::net
