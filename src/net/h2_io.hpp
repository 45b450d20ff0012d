// The two loops that drive an H2Session over a connected byte stream (TCP or
// TLS): the reader feeds what arrives to the session, the writer sends whatever
// the session has to send and sleeps on `wake` until its owner has more. Each
// returns why it ended; the owner decides what that means for its streams.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <string>

#include "net/h2_session.hpp"

namespace corvane::net {

struct H2LoopEnd {
  boost::system::error_code ec;  // the stream's read or write failed
  std::optional<Error> protocol;  // the session refused what it got or had nothing valid to send
  bool failed() const { return ec || protocol; }
};

// Reads until the stream fails, the session fails or stopped() holds; calls
// received() after each piece, so that the owner can wake its writer.
template <class Stream, class Stopped, class Received>
boost::asio::awaitable<H2LoopEnd> h2ReadLoop(Stream& stream, H2Session& session, Stopped stopped,
                                             Received received) {
  std::array<uint8_t, 16 * 1024> buffer;
  while (!stopped()) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (stopped()) break;
    if (ec) co_return H2LoopEnd{ec, std::nullopt};
    if (Status st = session.receive(buffer.data(), n); !st) co_return H2LoopEnd{{}, st.error()};
    received();
  }
  co_return H2LoopEnd{};
}

// Writes in batches of up to 64 KiB until the session is finished, the stream
// fails or stopped() holds. `wake` is cancelled by whoever gives the session more to send.
template <class Stream, class Stopped>
boost::asio::awaitable<H2LoopEnd> h2WriteLoop(Stream& stream, H2Session& session, boost::asio::steady_timer& wake,
                                              Stopped stopped) {
  constexpr size_t kWriteBatch = 64 * 1024;
  std::string batch;
  while (!stopped()) {
    batch.clear();
    if (Status st = session.collect(batch, kWriteBatch); !st) co_return H2LoopEnd{{}, st.error()};
    if (!batch.empty()) {
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(batch),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (stopped()) break;
      if (ec) co_return H2LoopEnd{ec, std::nullopt};
      continue;
    }
    if (session.finished()) break;
    wake.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return H2LoopEnd{};
}

}  // namespace corvane::net
