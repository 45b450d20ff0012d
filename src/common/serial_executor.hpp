// Work that must not run at the same time goes through serialExecutor(): a strand
// on an event loop that several threads run, and the executor itself on a loop
// marked as run by one thread, where everything is serial already and a strand
// would only cost (every copy and every post through a type-erased strand
// allocates).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace corvane {

// Marks `context` as run by exactly one thread, for as long as it lives.
void markSingleThreaded(boost::asio::execution_context& context);

boost::asio::any_io_executor serialExecutor(const boost::asio::any_io_executor& executor);

}  // namespace corvane
