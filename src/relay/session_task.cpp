/*
 * Runs a session's background coroutines so that their failures are logged, and limits how long a
 * full write backlog may wait on a target that reads nothing. pushWhenRoom polls the shared
 * WriteBacklog every 2 ms until there is room for a write. watchClosing polls it every 250 ms
 * while a close is queued behind writes. Both treat a full backlog whose writes made no progress
 * for three seconds as a target that is not reading. The backlog's writer ends the watch by
 * abandoning the backlog.
 */
#include "relay/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "common/write_backlog.hpp"
#include "log/log.hpp"

namespace corvane::relay {
namespace {

constexpr auto kBacklogPoll = std::chrono::milliseconds(2);
constexpr auto kClosingPoll = std::chrono::milliseconds(250);
// How long a full backlog may see no write progress before the target counts as not reading.
constexpr auto kTargetStallLimit = std::chrono::seconds(3);

boost::asio::awaitable<void> watchClosing(WriteBacklog& backlog, std::function<void()> closeNow) {
  namespace asio = boost::asio;
  // One timer serves every poll of this watch.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The writer abandons the backlog when it takes the close or a write fails.
  while (!backlog.abandoned()) {
    // The check comes before each sleep, so a stall that already exists closes the session at
    // once.
    if (backlog.stalledFor(kTargetStallLimit)) {
      // Abandoning before closeNow means a pushWhenRoom that sees the same stall returns
      // abandoned, not overLimit.
      backlog.abandon();
      closeNow();
      co_return;
    }
    timer.expires_after(kClosingPoll);
    boost::system::error_code ec;
    // The wait's error is ignored, because the loop checks the backlog again either way.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

void spawnSessionTask(const boost::asio::any_io_executor& executor, std::string_view what,
                      boost::asio::awaitable<void> task) {
  // The handler owns its copy of `what`, since the caller's view may not outlive the task.
  boost::asio::co_spawn(executor, std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::logf("{} failed: {}", what, ex.what());
    } catch (...) {
      log::logf("{} failed: unknown error", what);
    }
  });
}

boost::asio::awaitable<WriteBacklog::Push> pushWhenRoom(WriteBacklog& backlog, PendingWrite write) {
  namespace asio = boost::asio;
  const size_t n = write.bytes.size();
  if (backlog.full(n)) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (backlog.full(n)) {
      // A stall ends the wait: abandoned when the session already ended elsewhere, overLimit when
      // the caller must still end it.
      if (backlog.stalledFor(kTargetStallLimit))
        co_return backlog.abandoned() ? WriteBacklog::Push::abandoned : WriteBacklog::Push::overLimit;
      timer.expires_after(kBacklogPoll);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // push decides between queued, startWriter, abandoned and overLimit, and the caller acts on that
  // result.
  co_return backlog.push(std::move(write));
}

void closeWhenStalled(const boost::asio::any_io_executor& executor, WriteBacklog& backlog,
                      std::function<void()> closeNow) {
  spawnSessionTask(executor, "session close", watchClosing(backlog, std::move(closeNow)));
}

}  // namespace corvane::relay
