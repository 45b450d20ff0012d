// The Run operation: Start, wait for SIGTERM or SIGINT, Stop.
#include "service/service.hpp"
#include "service_fakes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

// Start fulfils the promise, which can be set only once, so each fixture can call Start at most
// once.
class RecordingProgram : public Program {
 public:
  Status Start(Service&) override {
    started.set_value();
    return startResult;
  }
  Status Stop(Service&) override {
    ++stops;
    return {};
  }
  std::promise<void> started;
  // A default Status means success unless a test sets an error.
  Status startResult;
  int stops = 0;
};

class ServiceRunFixture : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while idle. work_ and loop_ are declared after
  // io_, so the thread starts only once both exist.
  ServiceRunFixture() : work_(io_.get_executor()), loop_([this] { io_.run(); }) {}
  ~ServiceRunFixture() override {
    // The guard is released and the loop stopped before join, or join would wait forever.
    work_.reset();
    io_.stop();
    loop_.join();
  }

  std::unique_ptr<Service> make() {
    Definition def{.Name = "Corvane",
                   .DisplayName = "",
                   .Description = "Corvane",
                   .Executable = "/opt/app/corvane",
                   .Arguments = {},
                   .WorkingDirectory = "/opt/app"};
    // A SysV host with the fake runner, so no real service manager command runs.
    auto svc = newService(program_, def, Host{root_.path(), &runner_, ManagerKind::SysV});
    return std::move(svc).value();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread loop_;
  testing::TempRoot root_;
  testing::FakeRunner runner_;
  RecordingProgram program_;
};

class ServiceRunTest : public ServiceRunFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceRunTest, StopSignalEndsRunAfterStop) {
  auto svc = make();
  std::future<void> started = program_.started.get_future();
  // Run blocks until a signal arrives, so it runs on another thread.
  auto run = std::async(std::launch::async, [&] { return svc->Run(io_); });

  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  // After Start, Run must still be waiting and Stop must not yet have been called.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "Run returned before any signal";
  EXPECT_EQ(program_.stops, 0);

  ::kill(::getpid(), GetParam());
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_EQ(program_.stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceRunTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(ServiceRunFixture, FailedStartReturnsAtOnceWithoutStop) {
  auto svc = make();
  program_.startResult = Error("cannot start");
  // Run returns on this thread with Start's own error, without waiting for any signal.
  Status s = svc->Run(io_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "cannot start");
  EXPECT_EQ(program_.stops, 0);
}

}  // namespace
}  // namespace corvane::service
