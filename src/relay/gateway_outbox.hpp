// Messages of one session on their way to the gateway. The session's reader queues
// them and goes on reading while up to a window of bytes waits; one sender hands them
// to writeJSON in the order they were queued. Used from the session's strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <string>

namespace corvane::tunnel {
class ControlChannel;
}

namespace corvane::relay {

// A session keeps up to this much on its way, so that it is not held to one message
// per round trip through the writer.
inline constexpr size_t sessionWindowBytes = 256 * 1024;

class GatewayOutbox : public std::enable_shared_from_this<GatewayOutbox> {
 public:
  // `channel`: the control connection the session belongs to.
  GatewayOutbox(std::shared_ptr<tunnel::ControlChannel> channel, boost::asio::any_io_executor strand,
                size_t window = sessionWindowBytes);

  // Queues one encoded message; waits first while the window is full. A message larger
  // than the window goes alone.
  boost::asio::awaitable<void> send(std::string encoded);
  // Waits until every queued message was handed to writeJSON.
  boost::asio::awaitable<void> flush();

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> waitForProgress();

  std::shared_ptr<tunnel::ControlChannel> channel_;
  boost::asio::any_io_executor strand_;
  const size_t window_;
  boost::asio::steady_timer progress_;  // the reader waits on it; the sender cancels it
  std::list<std::string> queue_;  // a list: nothing allocated while idle
  size_t bytes_ = 0;  // queued or being handed over
  bool running_ = false;
};

}  // namespace corvane::relay
