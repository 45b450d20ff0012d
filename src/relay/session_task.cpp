#include "relay/session_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "log/log.hpp"

namespace corvane::relay {

void spawnSessionTask(const boost::asio::any_io_executor& executor, std::string_view what,
                      boost::asio::awaitable<void> task) {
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

}  // namespace corvane::relay
