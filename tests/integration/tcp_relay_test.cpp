// TCP sessions end to end: fake gateway -> agent -> in-process TCP targets over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gateway_inbox.hpp"
#include "fixtures/tcp_target.hpp"
#include "protocol/base64.hpp"
#include "support/patterned_bytes.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using Mode = TCPTargetOptions::Mode;

uint16_t unusedLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when this returns
}

class TCPRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url(), echo_.url("http")));
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  void open(const std::string& id, const std::string& targetURL) {
    protocol::TCPOpen m;
    m.request_id = id;
    m.target_url = targetURL;
    gateway_.sendText(protocol::encode(m));
  }

  void dataBase64(const std::string& id, const std::string& base64) {
    protocol::TCPData m;
    m.request_id = id;
    m.data_base64 = base64;
    gateway_.sendText(protocol::encode(m));
  }
  void data(const std::string& id, std::string_view bytes) { dataBase64(id, protocol::base64::encode(bytes)); }

  void close(const std::string& id) {
    protocol::TCPClose m;
    m.request_id = id;
    m.code = 1000;
    gateway_.sendText(protocol::encode(m));
  }

  bool opened(const std::string& id) {
    if (inbox_.expect<protocol::TCPOpenOK>(id, "tcp_open_ok")) return true;
    ADD_FAILURE() << "no tcp_open_ok for " << id << ": " << inbox_.lastUnexpected();
    return false;
  }

  // Concatenated "tcp_data" of a session until `n` bytes arrived; every chunk at most 32 KiB.
  std::string receive(const std::string& id, size_t n) {
    std::string all;
    while (all.size() < n) {
      auto chunk = inbox_.expect<protocol::TCPData>(id, "tcp_data");
      if (!chunk) {
        ADD_FAILURE() << "after " << all.size() << " bytes: " << inbox_.lastUnexpected();
        break;
      }
      std::string bytes = protocol::base64::decode(chunk->data_base64).value();
      EXPECT_LE(bytes.size(), 32'768u);
      EXPECT_GT(bytes.size(), 0u);
      all += bytes;
    }
    return all;
  }

  FakeGateway gateway_;
  TCPTargetServer echo_;
  GatewayInbox inbox_{gateway_};
  std::unique_ptr<InProcessAgent> agent_;
};

TEST_F(TCPRelay, EchoThroughTheConfiguredTarget) {
  open("e1", "  ");  // blank: the configured target
  ASSERT_TRUE(opened("e1"));
  data("e1", std::string("hello\x00\xff", 7));
  EXPECT_EQ(receive("e1", 7), std::string("hello\x00\xff", 7));
}

TEST_F(TCPRelay, BurstArrivesInChunksThatConcatenateExactly) {
  std::string burst(100'000, 0);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 131 + i / 256);
  TCPTargetServer talker({.mode = Mode::closeAtOnce, .greeting = burst});
  open("b1", talker.url());
  ASSERT_TRUE(opened("b1"));
  EXPECT_EQ(receive("b1", burst.size()), burst);
  auto closed = inbox_.expect<protocol::TCPClose>("b1", "tcp_close");
  ASSERT_TRUE(closed) << inbox_.lastUnexpected();
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->message, "target closed");
  EXPECT_EQ(agent_->agent().tcpSessions().size(), 0u);
}

TEST_F(TCPRelay, TargetThatClosesOrResets) {
  TCPTargetServer closer({.mode = Mode::closeAtOnce});
  open("c1", closer.url("https"));  // the scheme only picks a default port; the URL's port wins
  ASSERT_TRUE(opened("c1"));
  auto closed = inbox_.next("c1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload, R"({"type":"tcp_close","request_id":"c1","code":1000,"message":"target closed"})"
                             "\n");

  TCPTargetServer resetter({.mode = Mode::resetOnData});
  open("r1", resetter.url());
  ASSERT_TRUE(opened("r1"));
  data("r1", "x");
  auto error = inbox_.expect<protocol::ErrorMessage>("r1", "tcp_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_TCP_READ_FAILED");
  EXPECT_THAT(error->message, HasSubstr("reset"));
}

TEST_F(TCPRelay, OpenFailures) {
  struct Case {
    std::string target;
    std::string code;
    std::string messagePart;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(unusedLoopbackPort()), "TARGET_TCP_UNREACHABLE", "refused"},
      {"127.0.0.1:5432", "INVALID_TARGET", "127.0.0.1:5432"},  // not a URL without a scheme
      {"http://[::1", "INVALID_TARGET", "missing ']' in host"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n++);
    open(id, c.target);
    auto error = inbox_.expect<protocol::ErrorMessage>(id, "tcp_error");
    ASSERT_TRUE(error) << c.target << ": " << inbox_.lastUnexpected();
    EXPECT_EQ(error->error_code, c.code) << c.target;
    EXPECT_THAT(error->message, HasSubstr(c.messagePart));
  }
  EXPECT_EQ(agent_->agent().tcpSessions().size(), 0u);
}

TEST_F(TCPRelay, InvalidDataKeepsTheSessionUsable) {
  // For a session that is not open, bad data is dropped without a word: the first
  // message of "ghost" is the answer to its later open.
  dataBase64("ghost", "@@@");
  open("ghost", echo_.url());
  ASSERT_TRUE(opened("ghost"));

  open("s1", echo_.url());
  ASSERT_TRUE(opened("s1"));
  dataBase64("s1", "aGVsbG8");  // padding missing
  auto error = inbox_.expect<protocol::ErrorMessage>("s1", "tcp_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "INVALID_TCP_DATA");
  EXPECT_THAT(error->message, HasSubstr("illegal base64 data at input byte"));
  data("s1", "still here");
  EXPECT_EQ(receive("s1", 10), "still here");
}

TEST_F(TCPRelay, GatewayCloseGivesTheTargetEndOfStream) {
  TCPTargetServer collector({.mode = Mode::collect});
  open("h1", collector.url());
  ASSERT_TRUE(opened("h1"));
  auto conn = collector.accept();
  ASSERT_TRUE(conn);
  data("h1", "last words");
  close("h1");
  EXPECT_TRUE(conn->waitForEnd());
  EXPECT_EQ(conn->endReason(), "eof");
  EXPECT_EQ(conn->waitForBytes(10), "last words");
  EXPECT_EQ(agent_->agent().tcpSessions().size(), 0u);
}

TEST_F(TCPRelay, ThousandMessagesRightAfterOpenKeepTheirOrder) {
  TCPTargetServer collector({.mode = Mode::collect});
  open("o1", collector.url());
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ";";
    expected += piece;
    data("o1", piece);
  }
  ASSERT_TRUE(opened("o1"));
  auto conn = collector.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->waitForBytes(expected.size()), expected);
}

TEST_F(TCPRelay, ReusedRequestIdKeepsTheNewerSession) {
  TCPTargetServer collector({.mode = Mode::collect});
  open("dup", collector.url());
  ASSERT_TRUE(opened("dup"));
  auto older = collector.accept();
  open("dup", collector.url());
  ASSERT_TRUE(opened("dup"));
  auto newer = collector.accept();
  ASSERT_TRUE(older && newer);

  older->close();
  ASSERT_TRUE(inbox_.expect<protocol::TCPClose>("dup", "tcp_close")) << inbox_.lastUnexpected();
  data("dup", "to the newer one");
  EXPECT_EQ(newer->waitForBytes(16), "to the newer one");
  EXPECT_EQ(agent_->agent().tcpSessions().size(), 1u);
}

// A target that never reads: what waits for it stays bounded, its session ends with
// the write failure, and another session on the connection goes on at full speed.
TEST_F(TCPRelay, StalledTargetIsBoundedAndEndsAlone) {
  TCPTargetServer staller({.mode = Mode::stall});
  open("slow", staller.url());
  ASSERT_TRUE(opened("slow"));
  auto stalled = staller.accept();
  ASSERT_TRUE(stalled);
  open("fast", echo_.url());
  ASSERT_TRUE(opened("fast"));

  const size_t before = residentBytes();
  size_t peak = before;
  const std::string mebibyte(1 << 20, 's');
  for (int i = 0; i < 100; ++i) {
    data("slow", mebibyte);
    peak = std::max(peak, residentBytes());
    if (i % 25 == 0) {
      std::string ping = "ping " + std::to_string(i);
      data("fast", ping);
      EXPECT_EQ(receive("fast", ping.size()), ping);
    }
  }
  auto error = inbox_.expect<protocol::ErrorMessage>("slow", "tcp_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_TCP_WRITE_FAILED");
  EXPECT_EQ(error->message, "write tcp: target is not reading: more than 16 MiB waiting to be written");
// The sanitizers' shadow memory and AddressSanitizer's quarantine of freed blocks
// make the resident size no measure.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, size_t{64} << 20) << "100 MiB were sent to the stalled target";
#endif
  EXPECT_TRUE(eventually([&] { return agent_->agent().tcpSessions().size() == 1; }));

  // The other session moves 8 MiB both ways, every byte in order.
  const std::string bulk = patternedBytes(8 << 20);
  for (size_t at = 0; at < bulk.size(); at += 32'768) data("fast", std::string_view(bulk).substr(at, 32'768));
  EXPECT_TRUE(receive("fast", bulk.size()) == bulk);
}

// A target that reads, but far slower than the gateway sends: past its bound its
// session ends with the write failure, and another session goes on at once instead of
// waiting for it.
TEST_F(TCPRelay, ASlowTargetEndsItsOwnSessionAndHoldsUpNoOther) {
  TCPTargetServer trickle({.mode = Mode::trickle});
  open("slow", trickle.url());
  ASSERT_TRUE(opened("slow"));
  ASSERT_TRUE(trickle.accept());
  open("fast", echo_.url());
  ASSERT_TRUE(opened("fast"));

  // The target takes something every few milliseconds: it is slow, not stalled.
  const std::string piece(32 << 10, 's');
  const auto sentAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 * 32; ++i) data("slow", piece);
  data("fast", "behind the slow session's data");
  EXPECT_EQ(receive("fast", 30), "behind the slow session's data");
  // Waiting for the slow target would take half a minute; the sending itself takes
  // under a second, several under ThreadSanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 15s);
  auto error = inbox_.expect<protocol::ErrorMessage>("slow", "tcp_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_TCP_WRITE_FAILED");
  EXPECT_EQ(error->message, "write tcp: target is not reading: more than 16 MiB waiting to be written");
  EXPECT_TRUE(eventually([&] { return agent_->agent().tcpSessions().size() == 1; }));

  // One message larger than the session's bound, with nothing waiting before it, is
  // the target's all the same.
  const std::string large = patternedBytes(13 << 20, 249);
  data("fast", large);
  EXPECT_TRUE(receive("fast", large.size()) == large);
  EXPECT_FALSE(inbox_.expect<protocol::ErrorMessage>("fast", "tcp_error", 200ms));
}

// A close that waits behind writes the target never takes still ends the session:
// the session has left its table, so nothing else would ever close its connection.
TEST_F(TCPRelay, CloseBehindAStalledTargetStillEndsTheSession) {
  TCPTargetServer staller({.mode = Mode::stall});
  open("slow", staller.url());
  ASSERT_TRUE(opened("slow"));
  ASSERT_TRUE(staller.accept());
  // More than the socket buffers take, less than the session's bound.
  const std::string mebibyte(1 << 20, 's');
  for (int i = 0; i < 16; ++i) data("slow", mebibyte);
  close("slow");
  // The session reader of the closed connection reports how its read ended.
  auto error = inbox_.expect<protocol::ErrorMessage>("slow", "tcp_error", 15s);
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->message, "read tcp: use of closed network connection");
}

// One write larger than the socket buffers takes a slow target several seconds, and
// the target reads all the while: the close queued behind it waits for every byte.
TEST_F(TCPRelay, ASlowTargetGetsALargeWriteWholeBeforeTheClose) {
  TCPTargetServer trickle({.mode = Mode::trickle});
  open("upload", trickle.url());
  ASSERT_TRUE(opened("upload"));
  auto connection = trickle.accept();
  ASSERT_TRUE(connection);
  const std::string bulk = patternedBytes(10 << 20);
  data("upload", bulk);
  close("upload");
  EXPECT_TRUE(connection->waitForBytes(bulk.size(), 30s) == bulk);
}

TEST_F(TCPRelay, TargetThatFallsBehindGetsEveryByte) {
  // More than the per-session bound arrives while the target reads nothing for a
  // second; it is only behind, so the data waits for it instead of ending the session.
  TCPTargetServer late({.mode = Mode::lateCollect});
  open("late", late.url());
  ASSERT_TRUE(opened("late"));
  auto connection = late.accept();
  ASSERT_TRUE(connection);
  const std::string bulk = patternedBytes(24 << 20, 253);
  for (size_t at = 0; at < bulk.size(); at += 32'768) data("late", std::string_view(bulk).substr(at, 32'768));
  EXPECT_TRUE(connection->waitForBytes(bulk.size(), 30s) == bulk);
  EXPECT_FALSE(inbox_.expect<protocol::ErrorMessage>("late", "tcp_error", 200ms));
}

}  // namespace
}  // namespace corvane::testing
