// The WebSocket client's framing against real peers over loopback: frames written at
// once keep their order and never interleave, and an over-long message ends in a
// 1009 close frame that the peer gets to read; a read that our own close ends says
// so. And a name lookup that never answers ends with the dial's time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <future>
#include <thread>

#include "fixtures/ws_target.hpp"
#include "net/tcp_dial.hpp"
#include "net/ws_accept.hpp"
#include "net/ws_client.hpp"
#include "support/run_task.hpp"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = WSTargetEvent::Kind;

asio::awaitable<std::shared_ptr<net::WSConnection>> dial(std::string url, uint64_t readLimit = 134'217'728) {
  net::WSDialOptions options;
  options.url = std::move(url);
  options.useEnvironmentProxy = false;
  options.readLimit = readLimit;
  auto executor = co_await asio::this_coro::executor;
  auto dialing = net::dialWebSocket(executor, std::move(options));
  auto dialed = co_await std::move(dialing);
  if (auto* failure = std::get_if<net::WSDialFailure>(&dialed)) {
    ADD_FAILURE() << failure->error.message;
    co_return nullptr;
  }
  co_return std::get<std::shared_ptr<net::WSConnection>>(std::move(dialed));
}

TEST(WSClient, FramesWrittenAtOnceKeepTheirOrderWhole) {
  WSTargetServer target({.echo = false});
  asio::io_context io;
  auto conn = runTask(io, dial(target.url("ws") + "/"));
  ASSERT_TRUE(conn);
  auto peer = target.accept();
  ASSERT_TRUE(peer);

  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string closePayload = std::string("\x03\xE8", 2) + "done";
  int finished = 0;
  // Three writers at once: the close frame must wait for the message before it.
  auto writer = [&](net::WSOpcode op, std::string_view payload) -> asio::awaitable<void> {
    auto writing = conn->write(op, payload);
    Status written = co_await std::move(writing);
    EXPECT_TRUE(written.ok()) << written.error().message;
    ++finished;
  };
  asio::co_spawn(io, writer(net::WSOpcode::binary, big), asio::detached);
  asio::co_spawn(io, writer(net::WSOpcode::text, "after"), asio::detached);
  asio::co_spawn(io, writer(net::WSOpcode::close, closePayload), asio::detached);
  io.restart();
  while (finished < 3 && io.run_one_for(std::chrono::seconds(10))) {
  }
  ASSERT_EQ(finished, 3);

  auto first = peer->next(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, Kind::binary) << first->error;
  EXPECT_TRUE(first->payload == big);
  auto second = peer->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::text);
  EXPECT_EQ(second->payload, "after");
  auto third = peer->next();
  ASSERT_TRUE(third);
  ASSERT_EQ(third->kind, Kind::close) << third->error;
  EXPECT_EQ(third->closeCode, 1000);
  EXPECT_EQ(third->closeReason, "done");

  // Nothing goes out after a close frame.
  auto late = runTask(io, conn->write(net::WSOpcode::text, "late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "websocket: close sent");
  conn->closeNow();
}

// A read that our own close ends is reported as cancelled, never as an end of
// stream: the connection loop tells its own reason for closing from the peer's by
// that. A shutdown before the close let another thread of the event loop read the
// shutdown's end of stream first, in about half of these rounds.
TEST(WSClient, AReadEndedByOurOwnCloseIsCancelledNeverEndOfStream) {
  WSTargetServer target(WSTargetOptions{.echo = false});
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // an idle poll would stop the loop
  // Two threads that poll without sleeping: the one not running the close sees the
  // socket's events at once.
  std::atomic<bool> stop{false};
  auto spin = [&] {
    while (!stop) io.poll();
  };
  std::thread first(spin);
  std::thread second(spin);
  constexpr int kRounds = 200;
  int cancelled = 0;
  std::vector<std::string> others;
  for (int round = 0; round < kRounds; ++round) {
    auto strand = asio::make_strand(io);
    auto attempt = [&]() -> asio::awaitable<void> {
      auto conn = co_await dial(target.url("ws") + "/");
      if (!conn) co_return;
      auto reading = conn->read();
      // The close lands while the read waits in the reactor.
      asio::post(strand, [conn] { conn->closeNow(); });
      net::WSReadResult r = co_await std::move(reading);
      if (r.kind == net::WSReadResult::Kind::failed && r.error.code == std::errc::operation_canceled)
        ++cancelled;
      else
        others.push_back(r.error.message);
    };
    auto finished = asio::co_spawn(strand, attempt(), asio::use_future);
    if (finished.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << " did not finish";
      break;
    }
    finished.get();
    (void)target.accept();
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(cancelled, kRounds) << ::testing::PrintToString(others);
}

// A peer that writes a message far over the limit and reads only once it is done:
// the client half-closes after its 1009 close frame and drains, so the peer gets to
// write everything, then reads the close frame and an orderly end of stream.
TEST(WSClient, OverLongMessageEndsWith1009ThatThePeerReads) {
  asio::io_context serverIO;
  tcp::acceptor acceptor(serverIO, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  constexpr size_t kClaimed = 64 << 20;
  std::string received;
  std::string serverError;
  std::thread server([&] {
    try {
      tcp::socket s = acceptor.accept();
      std::string request;
      asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n");
      auto keyAt = request.find("Sec-WebSocket-Key: ");
      std::string key = request.substr(keyAt + 19, request.find("\r\n", keyAt) - keyAt - 19);
      boost::beast::websocket::detail::sec_ws_accept_type accept;
      boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
      std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
      asio::write(s, asio::buffer(response));
      std::string header = {static_cast<char>(0x82), 127};
      for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((uint64_t{kClaimed} >> (8 * i)) & 0xFF));
      asio::write(s, asio::buffer(header));
      std::string chunk(1 << 20, 'x');
      for (size_t sent = 0; sent < kClaimed; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(received), ec);
      if (ec != asio::error::eof) serverError = ec.message();
    } catch (const std::exception& e) {
      serverError = e.what();
    }
  });

  asio::io_context io;
  auto conn = runTask(io, dial("ws://127.0.0.1:" + std::to_string(port) + "/", 1 << 20));
  ASSERT_TRUE(conn);
  auto read = runTask(io, conn->read(), std::chrono::seconds(20));
  server.join();
  EXPECT_EQ(read.kind, net::WSReadResult::Kind::failed);
  EXPECT_EQ(read.error.message, "websocket: read limit exceeded");
  EXPECT_EQ(serverError, "");
  // One masked close frame carrying 1009 and no reason, then the end of the stream.
  ASSERT_EQ(received.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(received[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(received[1]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(received[6] ^ received[2]), 1009 >> 8);
  EXPECT_EQ(static_cast<unsigned char>(received[7] ^ received[3]), 1009 & 0xFF);
}

// A client's masked text frames, as the server end reads them: unmasked and checked
// piece by piece, with multi-byte characters across the pieces and across frames,
// and a bad byte far into a message still found, the message passed on as it is.
TEST(WSServer, MaskedTextIsUnmaskedAndCheckedAcrossPiecesAndFrames) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();

  std::string good(200'000, 'a');
  good.replace(65'535, 3, "\xE2\x82\xAC");  // across the 64 KiB pieces
  good.replace(100'002, 2, "\xC3\xA9");      // across the two frames
  std::string bad(150'000, 'b');
  bad[140'000] = '\xFF';
  auto frame = [](uint8_t first, std::string_view payload) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f = {static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xFF));
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
  };
  const std::string frames = frame(0x01, std::string_view(good).substr(0, 100'003)) +
                             frame(0x80, std::string_view(good).substr(100'003)) + frame(0x81, bad);

  std::string clientError;
  std::thread client([&] {
    try {
      asio::io_context clientIO;
      tcp::socket s(clientIO);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(s, asio::buffer(std::string_view(
                         "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
      std::string answer;
      asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n");
      asio::write(s, asio::buffer(frames));
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(answer), ec);  // until the server's close
    } catch (const std::exception& e) {
      clientError = e.what();
    }
  });

  auto serve = [&]() -> asio::awaitable<std::vector<net::WSReadResult>> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    net::UpgradeRequest request;
    co_await boost::beast::http::async_read(stream, buffer, request, asio::use_awaitable);
    auto accepting = net::acceptWebSocket(std::move(stream), std::move(buffer), request, {});
    auto conn = co_await std::move(accepting);
    std::vector<net::WSReadResult> reads;
    if (!conn) co_return reads;
    for (int i = 0; i < 2; ++i) reads.push_back(co_await (*conn)->read());
    (*conn)->closeNow();
    co_return reads;
  };
  auto reads = runTask(io, serve());
  client.join();
  EXPECT_EQ(clientError, "");
  ASSERT_EQ(reads.size(), 2u);
  ASSERT_EQ(reads[0].kind, net::WSReadResult::Kind::message) << reads[0].error.message;
  EXPECT_TRUE(reads[0].text);
  EXPECT_TRUE(reads[0].validUTF8);
  EXPECT_TRUE(reads[0].payload == good);
  ASSERT_EQ(reads[1].kind, net::WSReadResult::Kind::message) << reads[1].error.message;
  EXPECT_TRUE(reads[1].text);
  EXPECT_FALSE(reads[1].validUTF8);
  EXPECT_TRUE(reads[1].payload == bad);
}

// A DNS server that never answers: the lookup ends only when cancelled.
class SilentResolver final : public net::NameResolver {
 public:
  asio::awaitable<std::tuple<boost::system::error_code, Results>> resolve(const std::string& host,
                                                                          const std::string&) override {
    asked.push_back(host);
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    pending_ = &never;
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    pending_ = nullptr;
    co_return std::tuple(ec ? ec : asio::error::operation_aborted, Results());
  }
  void cancel() override {
    if (pending_) pending_->cancel();
  }
  std::vector<std::string> asked;

 private:
  asio::steady_timer* pending_ = nullptr;
};

TEST(WSClient, NameLookupThatNeverAnswersEndsWithTheHandshakeLimit) {
  for (const char* url : {"ws://gateway.example/", "wss://gateway.example:8443/"}) {
    SCOPED_TRACE(url);
    auto resolver = std::make_shared<SilentResolver>();
    net::WSDialOptions options;
    options.url = url;
    options.useEnvironmentProxy = false;
    options.handshakeTimeout = std::chrono::milliseconds(200);
    options.resolver = resolver;
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto dialed = runTask(io, net::dialWebSocket(io.get_executor(), options), std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto* failure = std::get_if<net::WSDialFailure>(&dialed);
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->error.message, ::testing::StartsWith("dial tcp: lookup gateway.example: "));
    EXPECT_EQ(failure->error.code, std::error_code(boost::system::error_code(boost::beast::error::timeout)));
    EXPECT_EQ(resolver->asked, std::vector<std::string>{"gateway.example"});
  }
}

// The proxy's answer to CONNECT decides: a refusal, or bytes ahead of the tunnel
// (the client speaks first, so they cannot be the gateway's) end the dial.
TEST(WSClient, ProxyThatRefusesOrSpeaksFirstEndsTheDial) {
  struct Case {
    const char* answer;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"HTTP/1.1 200 Connection established\r\n\r\nearly", "proxy connect: proxy sent data before the tunnel was used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    asio::io_context proxyIO;
    tcp::acceptor acceptor(proxyIO, {asio::ip::make_address("127.0.0.1"), 0});
    std::string request;
    std::thread proxy([&] {
      boost::system::error_code ec;
      tcp::socket s = acceptor.accept(ec);
      if (ec) return;
      asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      asio::write(s, asio::buffer(std::string(c.answer)), ec);
      std::string rest;
      asio::read(s, asio::dynamic_buffer(rest), ec);  // until the client closes
    });
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).c_str(), 1);
    net::WSDialOptions options;
    options.url = "ws://gateway.example:9000/tunnel";
    options.handshakeTimeout = std::chrono::seconds(10);
    asio::io_context io;
    auto dialed = runTask(io, net::dialWebSocket(io.get_executor(), options));
    unsetenv("HTTP_PROXY");
    {
      // Ends the proxy's wait for a client should the dial not have come.
      tcp::socket poke(io);
      boost::system::error_code ec;
      poke.connect(acceptor.local_endpoint(), ec);
    }
    proxy.join();
    auto* failure = std::get_if<net::WSDialFailure>(&dialed);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error.message, c.error);
    EXPECT_THAT(request, ::testing::StartsWith("CONNECT gateway.example:9000 HTTP/1.1\r\n"));
  }
}

// A handshake is a GET without a body: body framing from the caller's headers would
// make the request writer put bytes after the head, where the first frame goes.
TEST(WSClient, TheUpgradeRequestCarriesNoBodyFraming) {
  using namespace std::chrono_literals;
  for (auto [name, value] : {std::pair{"Transfer-Encoding", "chunked"}, std::pair{"Content-Length", "5"},
                             std::pair{"Trailer", "X-Sum"}}) {
    SCOPED_TRACE(name);
    asio::io_context targetIO;
    tcp::acceptor acceptor(targetIO, {asio::ip::make_address("127.0.0.1"), 0});
    std::string received;
    size_t head = 0;
    std::thread target([&] {
      boost::system::error_code ec;
      tcp::socket s = acceptor.accept(ec);
      if (ec) return;
      head = asio::read_until(s, asio::dynamic_buffer(received), "\r\n\r\n", ec);
      std::this_thread::sleep_for(100ms);  // anything written after the head is here by now
      s.non_blocking(true);
      std::array<char, 256> more;
      size_t n = s.read_some(asio::buffer(more), ec);
      if (!ec) received.append(more.data(), n);
      s.non_blocking(false);
      asio::write(s, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
    });
    net::WSDialOptions options;
    options.url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    options.useEnvironmentProxy = false;
    options.headers.emplace_back(name, value);
    asio::io_context io;
    auto dialed = runTask(io, net::dialWebSocket(io.get_executor(), options));
    target.join();
    EXPECT_TRUE(std::holds_alternative<net::WSDialFailure>(dialed));  // the 400
    ASSERT_GT(head, 0u);
    EXPECT_THAT(received.substr(0, head), ::testing::Not(::testing::HasSubstr(std::string(name) + ":")));
    EXPECT_EQ(received.substr(head), "");
  }
}

}  // namespace
}  // namespace corvane::testing
