// The process's event loop: one io_context run by a small fixed pool of threads,
// whatever the number of requests and sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace corvane::agent {

class Runtime {
 public:
  // 0 threads: one per core, at least 2 and at most 8.
  explicit Runtime(unsigned threads = 0);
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
