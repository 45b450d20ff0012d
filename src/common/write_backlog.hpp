// Writes waiting for one session's target, in arrival order, bounded in bytes: the
// handlers queue them and return, one writer task writes them. Not thread-safe: it
// is used from the session's strand only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>

namespace corvane {

struct PendingWrite {
  int kind = 0;  // what to do with `bytes`, as the session defines it
  std::string bytes;
  std::string note;  // for log lines
};

class WriteBacklog {
 public:
  enum class Push {
    queued,       // a writer is already running and will take it
    startWriter,  // queued; no writer runs, so the caller starts one
    overLimit,    // refused: more than the limit would wait
    abandoned,    // refused: the session's writes are over
  };

  explicit WriteBacklog(size_t limit) : limit_(limit) {}

  // A write larger than the limit is taken when nothing else waits: it is in memory
  // already. An empty write (a close) is always taken.
  Push push(PendingWrite write) {
    if (abandoned_) return Push::abandoned;
    if (!write.bytes.empty() && bytes_ > 0 && bytes_ + write.bytes.size() > limit_) return Push::overLimit;
    bytes_ += write.bytes.size();
    queue_.push_back(std::move(write));
    if (writing_) return Push::queued;
    writing_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    return Push::startWriter;
  }

  // The writer's next write, or nothing: then the writer ends, and the next push starts one.
  std::optional<PendingWrite> next() {
    if (queue_.empty() || abandoned_) {
      writing_ = false;
      return std::nullopt;
    }
    PendingWrite write = std::move(queue_.front());
    queue_.pop_front();
    return write;
  }

  // The writer finished a write of `n` bytes (written or failed).
  void finished(size_t n) {
    bytes_ -= std::min(n, bytes_);
    progressed();
  }
  // A part of the write in flight reached the target: one large write to a target
  // that reads slowly takes long, and its target is still reading.
  void progressed() { lastProgress_ = std::chrono::steady_clock::now(); }

  // True when a write of `n` bytes would be refused as over the limit.
  bool full(size_t n) const { return !abandoned_ && n > 0 && bytes_ > 0 && bytes_ + n > limit_; }
  // For a writer that cannot report progress itself: the transport's clock of the
  // send in flight (since when it made no progress; none when no send waits).
  void watchSends(std::function<std::optional<std::chrono::steady_clock::time_point>()> sendStalledSince) {
    sendStalledSince_ = std::move(sendStalledSince);
  }

  // True when writes wait and none has progressed for `d`: the target takes nothing.
  bool stalledFor(std::chrono::steady_clock::duration d) const {
    const auto now = std::chrono::steady_clock::now();
    auto last = lastProgress_;
    if (sendStalledSince_) last = std::max(last, sendStalledSince_().value_or(now));
    return bytes_ > 0 && now - last >= d;
  }

  // Drops what waits and refuses what comes; a running writer stops at its next step.
  void abandon() {
    abandoned_ = true;
    queue_.clear();
    bytes_ = 0;
  }

  bool abandoned() const { return abandoned_; }
  bool idle() const { return !writing_; }
  size_t bytes() const { return bytes_; }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::list<PendingWrite> queue_;  // a list: nothing allocated while idle
  size_t bytes_ = 0;  // waiting or being written
  bool writing_ = false;
  bool abandoned_ = false;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::function<std::optional<std::chrono::steady_clock::time_point>()> sendStalledSince_;
};

}  // namespace corvane
