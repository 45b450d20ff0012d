#include "net/tcp_dial.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/name_lookup.hpp"

namespace corvane::net {
namespace {

TEST(LiteralEndpoint, OnlyIPLiteralsWithNumericPortsSkipTheLookup) {
  struct Case {
    const char* host;
    const char* port;
    const char* endpoint;  // nullptr: needs a lookup
  };
  const Case cases[] = {
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"::1", "443", "[::1]:443"},
      {"fe80::1%lo", "80", "[fe80::1%lo]:80"},
      {"localhost", "80", nullptr},
      {"db.internal", "5432", nullptr},
      {"127.0.0.1", "http", nullptr},
      {"127.0.0.1", "", nullptr},
      {"127.0.0.1", "65536", nullptr},
      {"127.0.0.1", "80x", nullptr},
      {"127.1", "80", nullptr},  // getaddrinfo's shorthand stays with getaddrinfo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    auto found = literalEndpoint(c.host, c.port);
    if (!c.endpoint) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    std::ostringstream text;
    text << found->begin()->endpoint();
    EXPECT_EQ(text.str(), c.endpoint);
    EXPECT_EQ(found->begin()->host_name(), c.host);
  }
}

// getaddrinfo takes a numeric port modulo 65536: such a port must fail the dial,
// never reach the port it wraps to.
TEST(DialTCP, APortAbove65535FailsInsteadOfWrappingAround) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const std::string wrapped = std::to_string(listener.local_endpoint().port() + 65536);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto resolver = systemResolver(io.get_executor());
    boost::beast::tcp_stream stream(io);
    std::optional<DialFailure> failed;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          failed = co_await dialTCP(*resolver, stream, host, wrapped, std::chrono::steady_clock::now() + 2s,
                                    ConnectionLife::limited);
        },
        boost::asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->context + ": " + failed->ec.message(),
              "dial tcp: address " + wrapped + ": invalid port");
    boost::system::error_code accepted;
    listener.accept(accepted);
    EXPECT_EQ(accepted, boost::asio::error::would_block);
  }
}

TEST(AttemptDeadline, EachAddressGetsAShareOfTheTimeLeft) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds left;
    size_t addresses;
    std::chrono::milliseconds share;
  };
  const Case cases[] = {
      {30s, 1, 30s},        // the last address: all that is left
      {30s, 3, 10s},        // equal shares
      {5s, 4, 2s},          // never below 2 s ...
      {1500ms, 3, 1500ms},  // ... unless less is left
      {0ms, 2, 0ms},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.left.count()) + " ms, " + std::to_string(c.addresses) + " addresses");
    EXPECT_EQ(attemptDeadline(now, now + c.left, c.addresses) - now, c.share);
  }
}

// An address whose SYNs go unanswered (a listener with a full queue) takes only its
// share of the dial's time limit: the next address is still tried, and answers.
TEST(DialTCP, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  using namespace std::chrono_literals;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor blackhole(io);
  blackhole.open(tcp::v4());
  blackhole.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  blackhole.listen(0);
  tcp::socket queued(io);
  queued.connect(blackhole.local_endpoint());  // fills the queue: later SYNs are dropped
  tcp::acceptor live(io, {boost::asio::ip::make_address("127.0.0.1"), 0});

  class TwoAddresses final : public NameResolver {
   public:
    explicit TwoAddresses(std::vector<tcp::endpoint> endpoints) : endpoints_(std::move(endpoints)) {}
    boost::asio::awaitable<std::tuple<boost::system::error_code, Results>> resolve(
        const std::string& host, const std::string& port) override {
      co_return std::tuple(boost::system::error_code(),
                           Results::create(endpoints_.begin(), endpoints_.end(), host, port));
    }
    void cancel() override {}

   private:
    std::vector<tcp::endpoint> endpoints_;
  } resolver({blackhole.local_endpoint(), live.local_endpoint()});

  boost::beast::tcp_stream stream(io);
  std::optional<DialFailure> failed = DialFailure{};
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        failed =
            co_await dialTCP(resolver, stream, "svc.internal", "80", started + 5s, ConnectionLife::limited);
      },
      boost::asio::detached);
  io.run();
  ASSERT_FALSE(failed) << failed->context << ": " << failed->ec.message();
  EXPECT_EQ(stream.socket().remote_endpoint(), live.local_endpoint());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // 2.5 s for the first, then at once
}

// getaddrinfo cannot be cancelled. A name whose lookup never ends in time: its dials
// still end at their deadline, sharing one lookup, and another name is looked up
// meanwhile.
TEST(SystemResolver, ASlowNameHoldsUpNeitherItsCallersNorOtherNames) {
  using namespace std::chrono_literals;
  std::atomic<int> slowLookups{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::io_context io;  // outlives the pool, whose threads it answers
  LookupPool pool(2, [&](const std::string& host, const std::string& port, boost::system::error_code&) {
    if (host == "slow.example") {
      ++slowLookups;
      released.wait_for(10s);
    }
    return *literalEndpoint("127.0.0.1", port);
  });

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<DialFailure>> slowDials(3);
  std::chrono::steady_clock::duration fastTook{};
  for (auto& failure : slowDials) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto resolver = systemResolver(io.get_executor(), pool);
          boost::beast::tcp_stream stream(io);
          failure = co_await dialTCP(*resolver, stream, "slow.example", "9", start + 200ms,
                                     ConnectionLife::limited);
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto resolver = systemResolver(io.get_executor(), pool);
        auto [ec, found] = co_await resolver->resolve("fast.example", "80");
        EXPECT_FALSE(ec);
        EXPECT_EQ(found.size(), 1u);
        fastTook = std::chrono::steady_clock::now() - start;
      },
      boost::asio::detached);
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  release.set_value();

  for (const auto& failure : slowDials) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->ec, boost::beast::error::timeout);
    EXPECT_EQ(failure->step, DialStep::lookup);
    EXPECT_EQ(failure->context, "dial tcp: lookup slow.example");
  }
  EXPECT_LT(took, 2s);
  EXPECT_LT(fastTook, 1s);
  EXPECT_EQ(slowLookups.load(), 1);
}

// A cancellation that comes after the answer but before the dial went on with it
// still ends the dial there, instead of letting it connect.
TEST(SystemResolver, ACancelBetweenTheAnswerAndTheConnectIsNotMissed) {
  using namespace std::chrono_literals;
  std::atomic<bool> answered{false};
  boost::asio::io_context io;
  LookupPool pool(1, [&](const std::string&, const std::string& port, boost::system::error_code&) {
    answered = true;
    return *literalEndpoint("127.0.0.1", port);
  });
  auto resolver = systemResolver(io.get_executor(), pool);
  boost::system::error_code got = boost::asio::error::would_block;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto [ec, found] = co_await resolver->resolve("svc.internal", "80");
        got = ec;
      },
      boost::asio::detached);
  io.run_one();  // the lookup starts
  for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the answer is on its way back to the loop
  resolver->cancel();
  io.run();
  EXPECT_EQ(got, boost::asio::error::operation_aborted);
}

// A lookup whose callers all stopped waiting before it began is never made: abandoned
// lookups do not pile up in front of everyone else's.
TEST(SystemResolver, ALookupNobodyWaitsForAnyMoreIsSkipped) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::map<std::string, int> calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::io_context io;
  {
    LookupPool pool(1, [&](const std::string& host, const std::string& port, boost::system::error_code&) {
      {
        std::lock_guard lock(mu);
        ++calls[host];
      }
      if (host == "slow.example") released.wait_for(10s);
      return *literalEndpoint("127.0.0.1", port);
    });
    std::vector<std::optional<DialFailure>> failures(2);
    const auto deadline = std::chrono::steady_clock::now() + 50ms;
    int i = 0;
    for (std::string host : {"slow.example", "queued.example"}) {
      boost::asio::co_spawn(
          io,
          [&, host, i]() -> boost::asio::awaitable<void> {
            auto resolver = systemResolver(io.get_executor(), pool);
            boost::beast::tcp_stream stream(io);
            failures[i] = co_await dialTCP(*resolver, stream, host, "9", deadline, ConnectionLife::limited);
          },
          boost::asio::detached);
      ++i;
    }
    io.run();
    for (const auto& failure : failures) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->ec, boost::beast::error::timeout);
    }
    release.set_value();
  }  // the pool's threads are done
  std::lock_guard lock(mu);
  EXPECT_EQ(calls["slow.example"], 1);
  EXPECT_EQ(calls["queued.example"], 0);
}

}  // namespace
}  // namespace corvane::net
