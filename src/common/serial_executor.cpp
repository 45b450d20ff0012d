/*
 * Decides per event loop whether serial work needs a strand. markSingleThreaded registers an empty
 * Asio service on the loop's execution context purely as a mark, and serialExecutor looks for that
 * mark on the executor's context. The mark must be set before serialExecutor is asked; otherwise a
 * strand is made, and it stays even after the mark is added later.
 */
#include "common/serial_executor.hpp"

#include <boost/asio/strand.hpp>

namespace corvane {
namespace asio = boost::asio;
namespace {

class SingleThreaded final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SingleThreaded(asio::execution_context& context) : service(context) {}

 private:
  // The service holds no state, so there is nothing to release when the context shuts down.
  void shutdown() override {}
};

}  // namespace

void markSingleThreaded(asio::execution_context& context) {
  // make_service throws service_already_exists on a second registration, so marking the same
  // context twice goes through this check.
  if (!asio::has_service<SingleThreaded>(context)) asio::make_service<SingleThreaded>(context);
}

asio::any_io_executor serialExecutor(const asio::any_io_executor& executor) {
  if (asio::has_service<SingleThreaded>(asio::query(executor, asio::execution::context))) return executor;
  return asio::make_strand(executor);
}

}  // namespace corvane
