/*
 * Tests for AsyncPipe: writes are coroutines run on an io_context, and reads are non-blocking
 * tryRead calls made straight from the test body. startWrite runs a write detached and records its
 * outcome in a string, poll runs whatever handlers are ready, and drain reads until a read returns
 * no bytes. Between steps each test calls poll, because write completions only show up once the
 * context runs. The tests cover when writes complete, their order, closing either end, and
 * readability callbacks.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <string>
#include <vector>

#include "net/async_pipe.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;

// Starts a write and records its outcome ("ok" or the error) in `out`.
void startWrite(asio::io_context& io, std::shared_ptr<AsyncPipe> pipe, std::string bytes, std::string& out) {
  // The shared_ptr copy keeps the pipe alive while the write waits, and the moved-in bytes live as
  // long as the coroutine; `out` is a reference, so the caller's string must outlive the context
  // run.
  asio::co_spawn(
      io,
      [pipe, bytes = std::move(bytes), &out]() -> asio::awaitable<void> {
        Status st = co_await pipe->write(bytes);
        // An empty `out` therefore means the write has not completed yet; a failure stores its
        // message, such as AsyncPipe::kClosedPipe.
        out = st ? "ok" : st.error().message;
      },
      asio::detached);
}

// Runs what is ready; the context stays usable afterwards.
void poll(asio::io_context& io) {
  // A context whose work ran out stays stopped, and poll would then do nothing; restart makes
  // every call here run the newly ready handlers.
  io.restart();
  io.poll();
}

// `chunk` must not exceed 64, the size of buf. `eof` holds the flag of the last, empty read, so it
// is true only when that read reported the end of data.
std::string drain(AsyncPipe& pipe, size_t chunk, bool& eof) {
  std::string got;
  std::array<char, 64> buf{};
  for (;;) {
    auto r = pipe.tryRead(std::span<char>(buf.data(), chunk));
    got.append(buf.data(), r.n);
    eof = r.eof;
    if (r.n == 0) return got;
  }
}

TEST(AsyncPipe, AWriteCompletesOnlyWhenTheReaderTookEveryByte) {
  asio::io_context io;
  auto pipe = AsyncPipe::create();
  std::string first, second;
  startWrite(io, pipe, "hello world", first);
  startWrite(io, pipe, "second", second);
  poll(io);
  EXPECT_EQ(first, "");  // nothing taken yet

  bool eof = false;
  std::array<char, 5> buf{};
  // The 5-byte buffer takes "hello" of the 11 bytes; 6 remain, so the first write must still be
  // pending after the next poll.
  auto r = pipe->tryRead(buf);
  EXPECT_EQ(std::string(buf.data(), r.n), "hello");
  poll(io);
  EXPECT_EQ(first, "");  // only part taken
  EXPECT_EQ(drain(*pipe, 64, eof), " world");
  poll(io);
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "");
  // In 3-byte reads this is "sec", "ond" and then an empty read; no byte of the second write comes
  // out before the first write is fully taken.
  EXPECT_EQ(drain(*pipe, 3, eof), "second");  // whole, after the first
  poll(io);
  EXPECT_EQ(second, "ok");
  EXPECT_FALSE(eof);
}

TEST(AsyncPipe, ClosingTheWritingEndEndsTheDataAndLaterWritesFail) {
  asio::io_context io;
  auto pipe = AsyncPipe::create();
  std::string first, late;
  startWrite(io, pipe, "abc", first);
  poll(io);
  bool eof = false;
  EXPECT_EQ(drain(*pipe, 64, eof), "abc");
  // Lets the first write's completion run before the writing end closes.
  poll(io);
  pipe->closeWrite();
  pipe->closeWrite();
  EXPECT_EQ(drain(*pipe, 64, eof), "");
  EXPECT_TRUE(eof);
  startWrite(io, pipe, "late", late);
  poll(io);
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(late, std::string(AsyncPipe::kClosedPipe));
}

TEST(AsyncPipe, ClosingTheReadingEndFailsPendingAndLaterWrites) {
  asio::io_context io;
  auto pipe = AsyncPipe::create();
  std::string pending, queued, later;
  startWrite(io, pipe, "pending", pending);
  startWrite(io, pipe, "queued", queued);
  poll(io);
  std::array<char, 3> buf{};
  (void)pipe->tryRead(buf);  // part of the first write taken
  // Closed twice on purpose, as is closeWrite above; the second call must change nothing.
  pipe->closeRead();
  pipe->closeRead();
  startWrite(io, pipe, "later", later);
  poll(io);
  EXPECT_EQ(pending, std::string(AsyncPipe::kClosedPipe));
  EXPECT_EQ(queued, std::string(AsyncPipe::kClosedPipe));
  EXPECT_EQ(later, std::string(AsyncPipe::kClosedPipe));
}

TEST(AsyncPipe, TellsTheReaderWhenDataOrTheEndArrives) {
  asio::io_context io;
  auto pipe = AsyncPipe::create();
  int wakes = 0;
  // Nothing has been written yet, so the callback must not fire.
  pipe->notifyWhenReadable([&] { ++wakes; });
  poll(io);
  EXPECT_EQ(wakes, 0);
  std::string out;
  startWrite(io, pipe, "x", out);
  poll(io);
  EXPECT_EQ(wakes, 1);
  bool eof = false;
  drain(*pipe, 64, eof);
  // After the drain nothing is readable, so registering does not fire the callback at once.
  pipe->notifyWhenReadable([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  pipe->closeWrite();
  // Closing the writing end wakes the reader straight away, with no poll in between.
  EXPECT_EQ(wakes, 2);
  pipe->notifyWhenReadable([&] { ++wakes; });  // already readable: at once
  EXPECT_EQ(wakes, 3);
}

}  // namespace
}  // namespace corvane::net
