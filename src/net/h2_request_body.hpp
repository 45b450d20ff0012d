// A request body as nghttp2 pulls it for one stream: whole from memory, or
// streamed from a pipe whose writer may be on another thread. No sockets here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/async_pipe.hpp"
#include "net/h2_session.hpp"

namespace corvane::net {

class H2RequestBody {
 public:
  // `whenReadable` is called once a streamed body that had nothing to give has
  // data or its end again, from whichever thread wrote it (so it must only post
  // work); its owner then calls readable() and resumes the stream.
  void set(std::string whole, std::shared_ptr<AsyncPipe> stream, std::function<void()> whenReadable);

  bool empty() const { return !stream_ && whole_.empty(); }
  // The length of a whole body; none for a streamed one.
  std::optional<size_t> length() const;
  // For nghttp2_submit_request; valid while this object lives.
  nghttp2_data_provider provider();

  // From the start again, for a stream sent once more; false once bytes were
  // taken from a streamed body (they are gone).
  bool rewind();
  void readable() { waiting_ = false; }
  // Makes the writer's later writes fail: nothing will read them.
  void closeRead();

 private:
  static ssize_t read(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void* user);

  std::string whole_;
  size_t sent_ = 0;
  std::shared_ptr<AsyncPipe> stream_;
  size_t taken_ = 0;  // bytes taken from stream_
  bool waiting_ = false;
  std::function<void()> whenReadable_;
};

}  // namespace corvane::net
