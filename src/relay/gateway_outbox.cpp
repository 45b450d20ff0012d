/*
 * Keeps one session's bytes on their way to the gateway within a window: send queues a message,
 * waiting while the window is full, and starts the one run coroutine if it is idle. run hands
 * messages to writeJSON in order and cancels the progress timer after each, waking every waiting
 * send or flush to check again.
 */
#include "relay/gateway_outbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/control_channel.hpp"

namespace corvane::relay {
namespace asio = boost::asio;

GatewayOutbox::GatewayOutbox(std::shared_ptr<tunnel::ControlChannel> channel, asio::any_io_executor strand,
                             size_t window)
    : channel_(std::move(channel)), strand_(std::move(strand)), window_(window), progress_(strand_) {}

// With bytes_ at 0 the wait ends at once, so a message larger than the window still goes, alone.
asio::awaitable<void> GatewayOutbox::send(std::string encoded) {
  while (bytes_ > 0 && bytes_ + encoded.size() > window_) co_await waitForProgress();
  bytes_ += encoded.size();
  queue_.push_back(std::move(encoded));
  if (running_) co_return;
  running_ = true;
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

asio::awaitable<void> GatewayOutbox::flush() {
  while (bytes_ > 0) co_await waitForProgress();
}

asio::awaitable<void> GatewayOutbox::waitForProgress() {
  // Set never to expire, so only run's cancel wakes the waiter; the resulting aborted error lands
  // in ec rather than being thrown.
  progress_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await progress_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> GatewayOutbox::run() {
  while (!queue_.empty()) {
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    const size_t size = message.size();
    // The result is not wanted: a report that cannot be sent is dropped.
    auto sent = channel_->writeJSON(std::move(message));
    (void)co_await std::move(sent);
    bytes_ -= size;
    progress_.cancel();
  }
  running_ = false;
}

}  // namespace corvane::relay
