// Long-lived tasks of a session (its reader), started beside the handler that opened it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/write_backlog.hpp"

namespace corvane::relay {

// Runs `task` on `executor` (the session's strand); an exception that escapes it is
// logged with `what` instead of ending the process.
void spawnSessionTask(const boost::asio::any_io_executor& executor, std::string_view what,
                      boost::asio::awaitable<void> task);

// Queues `write` once `backlog` has room for it, waiting on the session's strand: a
// target that is only behind catches up and the session's later messages wait for it
// (within their own bound). overLimit when the target took nothing for a while with
// the backlog full (it is not reading).
boost::asio::awaitable<WriteBacklog::Push> pushWhenRoom(WriteBacklog& backlog, PendingWrite write);

// Watches a close queued behind writes: the session has left its table, so neither
// the gateway nor the connection's cleanup can end it any more. When the target takes
// nothing for a while, `closeNow` runs as for a full backlog. `closeNow` holds the
// session, and so `backlog`, alive until the writer took the close.
void closeWhenStalled(const boost::asio::any_io_executor& executor, WriteBacklog& backlog,
                      std::function<void()> closeNow);

}  // namespace corvane::relay
