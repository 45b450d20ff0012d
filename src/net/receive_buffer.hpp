// Bytes that arrived ahead of their reader: appended at the back, taken from the
// front. What was taken is let go once it is at least as much as what waits, so the
// buffer holds about twice what waits at most, however long the stream runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::net {

class ReceiveBuffer {
 public:
  void append(std::string_view bytes) { bytes_.append(bytes); }
  std::string_view pending() const { return std::string_view(bytes_).substr(taken_); }
  size_t size() const { return bytes_.size() - taken_; }

  // The reader took the first `n` bytes of pending().
  void take(size_t n) {
    taken_ += n;
    if (taken_ == bytes_.size()) {
      clear();
    } else if (taken_ >= kLetGoAt && taken_ >= size()) {
      // A reader that stays behind never empties the buffer: move what waits to the front.
      bytes_.erase(0, taken_);
      taken_ = 0;
    }
  }

  void clear() {
    bytes_.clear();
    taken_ = 0;
  }

  // Bytes held, taken ones included (for tests).
  size_t held() const { return bytes_.size(); }

 private:
  static constexpr size_t kLetGoAt = 64 * 1024;  // below it, moving costs more than it frees
  std::string bytes_;
  size_t taken_ = 0;
};

}  // namespace corvane::net
