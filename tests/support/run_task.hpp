// Runs one coroutine on an io_context to its end, bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace corvane::testing {

template <class T>
T runTask(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(limit);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "task did not finish";
  return future.get();
}

}  // namespace corvane::testing
