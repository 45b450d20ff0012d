// An in-memory pipe with no buffer of its own, for request bodies produced over
// time (a gRPC stream's upload). A write hands its bytes to the reader and
// completes only once the reader has taken all of them, so the reader's pace
// (HTTP/2 flow control) reaches back to the writer. Writes are whole and one at a
// time, in the order they were started. Safe to use from any thread or strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace corvane::net {

class AsyncPipe : public std::enable_shared_from_this<AsyncPipe> {
 public:
  static std::shared_ptr<AsyncPipe> create();
  ~AsyncPipe();
  AsyncPipe(const AsyncPipe&) = delete;
  AsyncPipe& operator=(const AsyncPipe&) = delete;

  // Text of the error that writes fail with once either end is closed.
  static constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

  // ---- writing end
  // Completes when the reader has taken every byte, or fails with kClosedPipe when
  // either end is (or gets) closed first; bytes already taken stay taken.
  boost::asio::awaitable<Status> write(std::string_view bytes);
  // The reader sees the end of the data after what was taken so far. A write that
  // is still pending fails. Idempotent.
  void closeWrite();

  // ---- reading end
  struct ReadResult {
    size_t n = 0;
    bool eof = false;  // the writing end was closed and everything was taken
  };
  // Takes what is available without waiting; {0, false} means "nothing yet". After
  // either end was closed it reports the end.
  ReadResult tryRead(std::span<char> into);
  // Calls `wake` once, from whichever thread changes the state, when data or the
  // end becomes available (at once when it already is). `wake` must only post work.
  void notifyWhenReadable(std::function<void()> wake);
  // Makes every pending and later write fail with kClosedPipe, or with `why` when
  // given. Idempotent: the first close decides.
  void closeRead(std::optional<Error> why = std::nullopt);

 private:
  AsyncPipe();
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::net
