// Long-lived tasks of a session (its reader), started beside the handler that opened it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace corvane::relay {

// Runs `task` on `executor` (the session's strand); an exception that escapes it is
// logged with `what` instead of ending the process.
void spawnSessionTask(const boost::asio::any_io_executor& executor, std::string_view what,
                      boost::asio::awaitable<void> task);

}  // namespace corvane::relay
