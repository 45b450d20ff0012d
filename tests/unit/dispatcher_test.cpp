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

asio::awaitable<void> recordAfterJitter(std::string label) {
  // Later messages sleep less, so any overlap would reorder them.
  int n = std::stoi(label.substr(label.find(':') + 1));
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds((50 - n % 50) * 20));
  co_await t.async_wait(asio::use_awaitable);
  std::lock_guard lock(g_mu);
  g_seen.push_back(std::move(label));
}

asio::awaitable<void> blockUntilReleased(std::string label) {
  {
    std::lock_guard lock(g_mu);
    g_seen.push_back(label);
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
  for (int i = 0; i < 1000; ++i) {
    std::string label = "s1:" + std::to_string(i);
    dispatcher_->dispatch(agent_, SessionKind::tcp, "s1", recordAfterJitter(label), label.size());
  }
  ASSERT_TRUE(waitForSeen(1000));
  std::lock_guard lock(g_mu);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(g_seen[i], "s1:" + std::to_string(i));
  EXPECT_EQ(dispatcher_->activeLanes(), 0u);
}

TEST_F(DispatcherTest, BlockedSessionHoldsOnlyItself) {
  std::promise<void> release;
  g_released = release.get_future().share();
  dispatcher_->dispatch(agent_, SessionKind::ws, "stuck", blockUntilReleased("stuck:0"), 0);
  dispatcher_->dispatch(agent_, SessionKind::ws, "stuck", recordAfterJitter("stuck:1"), 0);
  dispatcher_->dispatch(agent_, SessionKind::ws, "other", recordAfterJitter("other:1"), 0);
  dispatcher_->dispatch(agent_, SessionKind::tcp, "stuck", recordAfterJitter("tcp-same-id:1"), 0);  // other kind
  dispatcher_->dispatch(agent_, SessionKind::none, "stuck", recordAfterJitter("http:1"), 0);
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

asio::awaitable<void> recordBehind(AgentContext&, std::string requestID, size_t limit) {
  std::lock_guard lock(g_mu);
  g_seen.push_back("behind:" + requestID + ":" + std::to_string(limit));
  co_return;
}

// One session's waiting data passing its bound ends that session (at once, and again
// after the message it waits for) and drops the data; nothing else waits for it, and
// only several sessions behind at once hold the reader.
TEST_F(DispatcherTest, ASessionPastItsBoundIsEndedNotWaitedFor) {
  Dispatcher bounded(runtime_.executor(), {.perSession = 100, .total = 150});
  // One message over the bound with nothing waiting before it is taken, like a backlog's.
  bounded.dispatch(agent_, SessionKind::tcp, "big", recordAfterJitter("big:1"), 150, &recordBehind);
  ASSERT_TRUE(waitForSeen(1));
  for (int i = 0; i < 1000 && bounded.activeLanes() > 0; ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(g_mu);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], "big:1");
    g_seen.clear();
  }

  std::promise<void> release;
  g_released = release.get_future().share();
  bounded.dispatch(agent_, SessionKind::tcp, "slow", blockUntilReleased("slow:open"), 10);
  bounded.dispatch(agent_, SessionKind::tcp, "slow", recordAfterJitter("slow:1"), 60, &recordBehind);
  bounded.dispatch(agent_, SessionKind::tcp, "slow", recordAfterJitter("slow:3"), 10);  // a close: not data
  EXPECT_FALSE(bounded.backedUp());
  bounded.dispatch(agent_, SessionKind::tcp, "slow", recordAfterJitter("slow:2"), 60, &recordBehind);
  ASSERT_TRUE(waitForSeen(2));  // the open, and the end at once
  EXPECT_FALSE(bounded.backedUp());
  bounded.dispatch(agent_, SessionKind::tcp, "other", recordAfterJitter("other:1"), 60, &recordBehind);
  ASSERT_TRUE(waitForSeen(3));
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_seen[1], "behind:slow:100");
    EXPECT_EQ(g_seen[2], "other:1");
  }
  release.set_value();
  ASSERT_TRUE(waitForSeen(5));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_seen.size(), 5u) << "the dropped data ran";
    EXPECT_EQ(g_seen[3], "slow:3");
    EXPECT_EQ(g_seen[4], "behind:slow:100");
  }

  // Two sessions each within their bound, together past the total: the reader waits.
  std::promise<void> releaseBoth;
  g_released = releaseBoth.get_future().share();
  for (std::string id : {"a", "b"}) {
    bounded.dispatch(agent_, SessionKind::ws, id, blockUntilReleased(id + ":open"), 0);
    bounded.dispatch(agent_, SessionKind::ws, id, recordAfterJitter(id + ":1"), 90, &recordBehind);
  }
  EXPECT_TRUE(bounded.backedUp());
  releaseBoth.set_value();
  ASSERT_TRUE(waitForSeen(9));
  for (int i = 0; i < 1000 && bounded.activeLanes() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(bounded.backedUp());
}

// A typed route decodes the message for its handler and binds the record into the
// handler's task; a message that does not decode gives the reason and no task.
TEST_F(DispatcherTest, TypedRouteDecodesTheRecordOrSaysWhyNot) {
  const Route typed = route<&recordWSData>(SessionKind::ws);
  for (bool validUTF8 : {false, true}) {
    auto decoded =
        typed.decode(*agent_, nullptr, {R"({"type":"ws_data","request_id":"a","opcode":"text"})", validUTF8});
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->type, "ws_data");
    EXPECT_EQ(decoded->requestID, "a");
    {
      std::lock_guard lock(g_mu);
      EXPECT_TRUE(g_seen.empty());  // the task has not started
    }
    dispatcher_->dispatch(agent_, typed.kind, decoded->requestID, std::move(decoded->task), 0);
    ASSERT_TRUE(waitForSeen(1));
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_seen.back(), "a:text");
    g_seen.clear();
  }
  auto failed = typed.decode(*agent_, nullptr, {R"({"type":"ws_data","opcode":5})"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, R"(field "opcode": expected string, got number)");
}

}  // namespace
}  // namespace corvane::agent
