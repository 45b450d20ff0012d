// The process's event loop: one io_context run by a fixed number of threads,
// whatever the number of requests and sessions. The agent runs it on one thread:
// every message then goes from the control connection to its session and back
// without waking another thread, which measured faster and cheaper on every
// load than a pool, where each hand-off costs a wake-up and a context switch.
// A loop with one thread is marked as such, so that serialExecutor() hands out
// the executor itself instead of strands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace corvane::agent {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 1);
  ~Runtime();

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the loop on this thread and the pool until stop(), or until finish()
  // was called and no work is left.
  void run();
  void stop() { ioc_.stop(); }
  // Lets run() return once every task has ended.
  void finish() { work_.reset(); }

 private:
  unsigned threads_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

}  // namespace corvane::agent
