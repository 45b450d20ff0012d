#include "common/serial_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;

TEST(SerialExecutor, StrandOnlyWhereSeveralThreadsRunTheLoop) {
  asio::io_context pooled(2);
  asio::any_io_executor poolExecutor = pooled.get_executor();
  asio::any_io_executor serial = serialExecutor(poolExecutor);
  EXPECT_NE(serial, poolExecutor);
  EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);

  asio::io_context single(1);
  markSingleThreaded(single);
  markSingleThreaded(single);  // idempotent
  asio::any_io_executor singleExecutor = single.get_executor();
  EXPECT_EQ(serialExecutor(singleExecutor), singleExecutor);
}

}  // namespace
}  // namespace corvane
