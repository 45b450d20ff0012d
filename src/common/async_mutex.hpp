// A mutex for coroutines: lock() suspends the caller instead of blocking its
// thread, so it may be held across co_await (a network write). Waiters are served
// in the order they asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  boost::asio::awaitable<Guard> lock() {
    // The channel holds one token while the mutex is held; further senders wait.
    // A free mutex is taken at once: a channel posts even an operation that
    // completes at once, and a trip through the scheduler costs more than the write
    // the lock usually guards. While anyone waits the token is taken, so this never
    // overtakes a waiter.
    if (!slot_.try_send(boost::system::error_code{}))
      co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace corvane
