/*
 * Owns the io_context and its helper threads: run() uses the calling thread plus threads_ - 1
 * more, and the destructor stops the loop and joins any left.
 */
#include "agent/runtime.hpp"

#include <algorithm>

#include "common/serial_executor.hpp"

namespace corvane::agent {

// A request for zero threads gets one.
Runtime::Runtime(unsigned threads)
    : threads_(std::max(threads, 1u)),
      ioc_(static_cast<int>(threads_)),
      work_(ioc_.get_executor()) {
  if (threads_ == 1) markSingleThreaded(ioc_);
}

Runtime::~Runtime() {
  ioc_.stop();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
}

void Runtime::run() {
  for (unsigned i = 1; i < threads_; ++i) pool_.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : pool_) t.join();
  pool_.clear();
}

}  // namespace corvane::agent
