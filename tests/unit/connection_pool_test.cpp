#include "net/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

// Counts how many of its kind are still alive (not closed).
class FakeConnection : public IdleConnection {
 public:
  FakeConnection(int id, int& alive, bool open = true) : id(id), alive_(alive), open_(open) { ++alive_; }
  ~FakeConnection() override { --alive_; }
  bool stillOpen() override { return open_; }
  const int id;

 private:
  int& alive_;
  bool open_;
};

int idOf(const std::unique_ptr<IdleConnection>& c) { return c ? static_cast<FakeConnection&>(*c).id : 0; }

TEST(ConnectionPool, KeysBoundsAndPeerClosedConnections) {
  boost::asio::io_context io;
  auto pool = ConnectionPool::create(io.get_executor(), {.maxIdlePerKey = 2, .idleTimeout = 90s});
  int alive = 0;
  const PoolKey plain{"http", "svc", "80"};
  PoolKey unverified = plain;
  unverified.skipVerify = true;
  PoolKey h2c = plain;
  h2c.http2 = h2c.h2c = true;

  pool->put(plain, std::make_unique<FakeConnection>(1, alive));
  pool->put(plain, std::make_unique<FakeConnection>(2, alive));
  pool->put(plain, std::make_unique<FakeConnection>(3, alive));  // over the bound: closed at once
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(pool->idleCount(), 2u);
  EXPECT_EQ(pool->take(unverified), nullptr);  // every part of the key counts
  EXPECT_EQ(pool->take(h2c), nullptr);
  EXPECT_EQ(idOf(pool->take(plain)), 2);  // the most recently parked first
  EXPECT_EQ(alive, 1);

  pool->put(plain, std::make_unique<FakeConnection>(4, alive, /*open=*/false));
  EXPECT_EQ(idOf(pool->take(plain)), 1);  // the one closed by its peer is skipped and dropped
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(pool->take(plain), nullptr);

  pool->put(unverified, std::make_unique<FakeConnection>(5, alive));
  pool->shutdown();
  EXPECT_EQ(alive, 0);
  pool->put(plain, std::make_unique<FakeConnection>(6, alive));  // kept no more
  EXPECT_EQ(alive, 0);
  io.run();  // the timer ends with the pool's shutdown
}

TEST(ConnectionPool, IdleConnectionsCloseOnTheirTimer) {
  boost::asio::io_context io;
  auto pool = ConnectionPool::create(io.get_executor(), {.maxIdlePerKey = 64, .idleTimeout = 50ms});
  int alive = 0;
  const auto start = std::chrono::steady_clock::now();
  pool->put({"http", "a", "80"}, std::make_unique<FakeConnection>(1, alive));
  pool->put({"https", "b", "443"}, std::make_unique<FakeConnection>(2, alive));
  io.run();  // returns once the timer has closed the last one and ended
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// Counts the blocks it holds: a shared connection's block stays while any weak
// reference to it does.
template <class T>
struct CountingAllocator {
  using value_type = T;
  explicit CountingAllocator(int& blocks) : blocks(&blocks) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& o) : blocks(o.blocks) {}
  T* allocate(size_t n) {
    ++*blocks;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    --*blocks;
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const CountingAllocator& o) const { return blocks == o.blocks; }
  int* blocks;
};

struct FakeShared : SharedConnection {
  bool acceptsStream() const override { return true; }
  void close() override {}
};

TEST(ConnectionPool, EndedSharedConnectionsLeaveNothingBehind) {
  boost::asio::io_context io;
  auto pool = ConnectionPool::create(io.get_executor());
  int blocks = 0;
  for (int i = 0; i < 100; ++i) {
    auto connection = std::allocate_shared<FakeShared>(CountingAllocator<FakeShared>(blocks));
    pool->addShared({"http", "target" + std::to_string(i), "80"}, connection);
  }  // each ended (its last owner gone) as soon as it was added
  EXPECT_LE(blocks, 1);
}

}  // namespace
}  // namespace corvane::net
