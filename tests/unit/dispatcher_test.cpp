// Per-session ordering of the dispatcher: one session's messages run one after
// another in arrival order; other sessions and HTTP requests never wait for it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "agent/dispatcher.hpp"
#include "agent/runtime.hpp"
#include "app/app.hpp"
#include "log/log.hpp"

namespace corvane::agent {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::mutex g_mu;
std::vector<std::string> g_seen;
std::shared_future<void> g_released;

asio::awaitable<void> recordAfterJitter(AgentContext&, std::shared_ptr<ControlChannel>, std::string raw) {
  // Later messages sleep less, so any overlap would reorder them.
  int n = std::stoi(raw.substr(raw.find(':') + 1));
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds((50 - n % 50) * 20));
  co_await t.async_wait(asio::use_awaitable);
  std::lock_guard lock(g_mu);
  g_seen.push_back(std::move(raw));
}

asio::awaitable<void> blockUntilReleased(AgentContext&, std::shared_ptr<ControlChannel>, std::string raw) {
  {
    std::lock_guard lock(g_mu);
    g_seen.push_back(raw);
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (g_released.wait_for(0s) != std::future_status::ready) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> recordWSData(AgentContext&, std::shared_ptr<ControlChannel>, protocol::WSData data) {
  std::lock_guard lock(g_mu);
  g_seen.push_back(data.request_id + ":" + data.opcode);
  co_return;
}

void recordLogLine(std::string_view full) {
  std::lock_guard lock(g_mu);
  g_seen.emplace_back(full.substr(20));  // without the date and time
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    config::Config cfg;
    agent_ = app::makeAgent(cfg, false, runtime_.executor());
    dispatcher_ = std::make_unique<Dispatcher>(runtime_.executor());
    loop_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    runtime_.finish();
    loop_.join();
    dispatcher_.reset();
    agent_.reset();
  }
  bool waitForSeen(size_t n, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(g_mu);
        if (g_seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  Runtime runtime_{4};
  std::shared_ptr<Agent> agent_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread loop_;
};

TEST_F(DispatcherTest, OneSessionRunsInArrivalOrder) {
  Route route{SessionKind::tcp, &recordAfterJitter};
  for (int i = 0; i < 1000; ++i) dispatcher_->dispatch(agent_, nullptr, route, "s1", "s1:" + std::to_string(i));
  ASSERT_TRUE(waitForSeen(1000));
  std::lock_guard lock(g_mu);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(g_seen[i], "s1:" + std::to_string(i));
  EXPECT_EQ(dispatcher_->activeLanes(), 0u);
}

TEST_F(DispatcherTest, BlockedSessionHoldsOnlyItself) {
  std::promise<void> release;
  g_released = release.get_future().share();
  dispatcher_->dispatch(agent_, nullptr, {SessionKind::ws, &blockUntilReleased}, "stuck", "stuck:0");
  dispatcher_->dispatch(agent_, nullptr, {SessionKind::ws, &recordAfterJitter}, "stuck", "stuck:1");
  dispatcher_->dispatch(agent_, nullptr, {SessionKind::ws, &recordAfterJitter}, "other", "other:1");
  dispatcher_->dispatch(agent_, nullptr, {SessionKind::tcp, &recordAfterJitter}, "stuck", "tcp-same-id:1");  // other kind
  dispatcher_->dispatch(agent_, nullptr, {SessionKind::none, &recordAfterJitter}, "stuck", "http:1");
  ASSERT_TRUE(waitForSeen(4));
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(std::count(g_seen.begin(), g_seen.end(), "stuck:1"), 0);  // still queued behind stuck:0
  }
  release.set_value();
  ASSERT_TRUE(waitForSeen(5));
  std::lock_guard lock(g_mu);
  EXPECT_EQ(g_seen.back(), "stuck:1");
}

// A typed route decodes the message for its handler; one that does not decode is
// logged with its type and never reaches the handler.
TEST_F(DispatcherTest, TypedRouteDecodesTheRecordOrLogsWhyNot) {
  log::setSinkForTests(&recordLogLine);
  Route typed = route<&recordWSData>(SessionKind::ws);
  dispatcher_->dispatch(agent_, nullptr, typed, "a",
                        R"({"type":"ws_data","request_id":"a","opcode":"text"})");
  dispatcher_->dispatch(agent_, nullptr, typed, "a", "not json");
  dispatcher_->dispatch(agent_, nullptr, typed, "a",
                        R"({"type":"ws_data","request_id":"a","opcode":"binary"})");
  const bool seen = waitForSeen(3);
  log::setSinkForTests(nullptr);
  ASSERT_TRUE(seen);
  std::lock_guard lock(g_mu);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0], "a:text");
  EXPECT_TRUE(g_seen[1].starts_with("parse ws_data failed: ")) << g_seen[1];
  EXPECT_EQ(g_seen[2], "a:binary");
}

}  // namespace
}  // namespace corvane::agent
