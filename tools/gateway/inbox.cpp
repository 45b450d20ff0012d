/*
 * Keeps the inbox's queue, byte count and end state, and uses one timer as a wake-up: push and
 * close cancel it, while pop waits on it until the deadline, treating a cancelled wait as "look
 * again" and a wait that runs out as the deadline.
 */
#include "gateway/inbox.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::gateway {
namespace asio = boost::asio;

Inbox::Inbox(asio::any_io_executor executor, size_t byteLimit) : limit_(byteLimit), wake_(std::move(executor)) {}

bool Inbox::push(AgentMessage message) {
  if (closed_) return false;
  const size_t size = message.bytes;
  // Written as bytes_ > limit_ - size so the sum cannot wrap, and bytes_ > 0 lets an empty inbox
  // take any size. With limit 100, 60 held and 50 new, 60 > 50 overflows.
  if (bytes_ > 0 && (size > limit_ || bytes_ > limit_ - size)) {
    overflowed_ = closed_ = true;
    queue_.clear();
    bytes_ = 0;
    wake_.cancel();
    if (auto handler = std::exchange(onOverflow_, nullptr)) handler();
    return false;
  }
  bytes_ += size;
  queue_.push_back(std::move(message));
  wake_.cancel();
  return true;
}

void Inbox::close() {
  closed_ = true;
  wake_.cancel();
}

asio::awaitable<Popped> Inbox::pop(std::chrono::steady_clock::time_point deadline) {
  while (queue_.empty() && !closed_) {
    wake_.expires_at(deadline);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wait that ran to its end (no cancel by push or close) is the deadline.
    if (!ec && queue_.empty() && !closed_) {
      Popped timedOut;
      timedOut.kind = Popped::Kind::timedOut;
      co_return timedOut;
    }
  }
  Popped out;
  if (overflowed_) {
    out.kind = Popped::Kind::overflowed;
  } else if (!queue_.empty()) {
    out.kind = Popped::Kind::message;
    out.message = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= out.message.bytes;
  }
  co_return out;
}

}  // namespace corvane::gateway
