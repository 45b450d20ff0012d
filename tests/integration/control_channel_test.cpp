// The sending side of a control connection against the fake gateway: many
// messages leave in few writes and in order, a full queue holds its senders back.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "net/ws_client.hpp"
#include "tunnel/control_channel.hpp"

namespace corvane::testing {
namespace {
namespace asio = boost::asio;
using tunnel::ControlChannel;

// An event loop on a thread of its own and one control connection to the gateway.
class Connected {
 public:
  explicit Connected(const FakeGateway& gateway) : thread_([this] { io_.run(); }) {
    net::WSDialOptions options;
    options.url = gateway.url();
    options.useEnvironmentProxy = false;
    auto dialed = run(net::dialWebSocket(asio::make_strand(io_), std::move(options)));
    conn = std::get<std::shared_ptr<net::WSConnection>>(std::move(dialed));
  }
  ~Connected() {
    if (channel) channel->close();
    work_.reset();
    io_.stop();
    thread_.join();
    channel.reset();
    conn.reset();
  }

  std::shared_ptr<ControlChannel> open(size_t queueLimit) {
    channel = std::make_shared<ControlChannel>(conn, queueLimit);
    return channel;
  }

  template <class T>
  T run(asio::awaitable<T> task, const asio::any_io_executor& on) {
    return asio::co_spawn(on, std::move(task), asio::use_future).get();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return run(std::move(task), io_.get_executor());
  }
  asio::any_io_executor strand() { return asio::make_strand(io_); }

  // Read where the connection lives.
  uint64_t sends() {
    auto read = [c = conn]() -> asio::awaitable<uint64_t> { co_return c->sends(); };
    return run(read(), conn->executor());
  }

  // The loop outlives the connection: it is declared first.
 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;

 public:
  std::shared_ptr<net::WSConnection> conn;
  std::shared_ptr<ControlChannel> channel;
};

std::string numbered(int i, size_t padding = 0) {
  return "{\"type\":\"n\",\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(padding, 'p') + "\"}\n";
}

TEST(ControlChannel, MessagesQueuedAtOnceLeaveInOrderInFewWrites) {
  FakeGateway gateway;
  Connected c(gateway);
  auto channel = c.open(ControlChannel::kQueueLimit);
  const uint64_t sendsBefore = c.sends();

  // One task queues all of them: the first starts the writer and leaves at once, the
  // others are queued while it is on its way and leave together.
  auto queueAll = [channel]() -> asio::awaitable<bool> {
    bool ok = true;
    for (int i = 0; i < 1000; ++i) ok = (co_await channel->writeJSON(numbered(i))).ok() && ok;
    co_return ok;
  };
  ASSERT_TRUE(c.run(queueAll(), c.conn->executor()));

  for (int i = 0; i < 1000; ++i) {
    auto m = gateway.next();
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_EQ(m->payload, numbered(i));
  }
  EXPECT_TRUE(eventually([&] { return channel->batches() == 2; }));
  EXPECT_LE(c.sends() - sendsBefore, 4u);  // the socket may take a large batch in pieces
}

TEST(ControlChannel, FullQueueHoldsSendersBackAndKeepsTheOrder) {
  FakeGateway gateway;
  Connected c(gateway);
  constexpr size_t kLimit = 256 * 1024;
  constexpr int kMessages = 2000;  // 32 MiB: far beyond the bound and the socket buffers
  auto channel = c.open(kLimit);
  gateway.pauseReading(true);

  std::atomic<int> queued{0};
  size_t mostQueued = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      if (!(co_await channel->writeJSON(numbered(i, 16 * 1024))).ok()) co_return;
      mostQueued = std::max(mostQueued, channel->queuedBytes());
      ++queued;
    }
  };
  auto done = asio::co_spawn(c.strand(), sender(), asio::use_future);

  // The sender is held back once the queue is full, and the queue stays within its bound.
  ASSERT_TRUE(eventually([&] { return channel->queuedBytes() + 17 * 1024 > kLimit; }, 10s));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  EXPECT_LT(queued.load(), kMessages);

  gateway.pauseReading(false);
  for (int i = 0; i < kMessages; ++i) {
    auto m = gateway.next();
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_EQ(m->payload, numbered(i, 16 * 1024));
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.load(), kMessages);
  EXPECT_LE(mostQueued, kLimit);
}

TEST(ControlChannel, ClosingFailsWaitingSendersAndLaterOnes) {
  FakeGateway gateway;
  Connected c(gateway);
  auto channel = c.open(64 * 1024);
  gateway.pauseReading(true);

  auto sender = [&]() -> asio::awaitable<std::string> {
    for (;;) {
      Status s = co_await channel->writeJSON(numbered(0, 32 * 1024));
      if (!s.ok()) co_return s.error().message;
    }
  };
  auto failed = asio::co_spawn(c.strand(), sender(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return channel->queuedBytes() + 33 * 1024 > 64 * 1024; }, 10s));
  EXPECT_EQ(failed.wait_for(100ms), std::future_status::timeout);
  channel->close();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(failed.get(), "connection is not available");
  EXPECT_EQ(c.run(channel->writeJSON(numbered(1))).error().message, "connection is not available");
  gateway.pauseReading(false);  // to notice the end of the connection
  EXPECT_TRUE(gateway.waitForDisconnect(5s));
}

}  // namespace
}  // namespace corvane::testing
