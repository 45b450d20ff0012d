// The bulk TLS stream beneath the WebSocket and HTTP clients and the gateway's agent
// endpoint: against Asio's TLS stream and against itself, with large and gathered
// writes, small reads, both directions at once, and the ways a connection ends.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <random>

#include "fixtures/run_async.hpp"
#include "fixtures/tls_test_cert.hpp"
#include "net/tls_context.hpp"
#include "net/tls_stream.hpp"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using net::TLSEngine;
using net::TLSStream;
// Completion token that hands back errors as the first tuple element instead of throwing, so the
// code can inspect results such as eof or stream_truncated and decide for itself what counts as
// failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A function-local static, so the certificate and key are loaded once on first call and the same
// context is shared by every test, by the Asio server streams and by EngineServer's engine.
ssl::context& serverContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_server);
    c.use_certificate_chain(asio::buffer(testCertificate().certPem));
    c.use_private_key(asio::buffer(testCertificate().keyPem), ssl::context::pem);
    return c;
  }();
  return ctx;
}

// Deterministic payload: the same seed always yields the same bytes, so a failing run repeats
// exactly. Each char keeps the low 8 bits of one mt19937 output.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Port 0 lets the OS choose a free loopback port, read back through local_endpoint. The connect is
// awaited before the accept; that works because the kernel completes the TCP handshake into the
// listen backlog. The acceptor is destroyed on return, and the two connected sockets stay open.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> connectedPair(asio::any_io_executor ex) {
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

// The socket is wrapped in a beast::tcp_stream so the TLS layer sits on a stream with a deadline,
// which the timeout test relies on. A failed handshake throws, so callers get either a ready
// stream or an exception.
asio::awaitable<TLSStream> clientOn(tcp::socket socket) {
  TLSStream tls(beast::tcp_stream(std::move(socket)), net::tlsClientContext(true));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) throw boost::system::system_error(ec, "client handshake");
  co_return tls;
}

// Echoes until the client's close_notify, then answers it.
template <class Stream>
asio::awaitable<error_code> echo(Stream& server) {
  // A failed handshake ends the echo with its error before any data step.
  auto [hec] = co_await server.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return hec;
  // Each read takes at most 100,000 bytes, and those n bytes are written back in full before the
  // next read, so the echo keeps the client's byte order.
  std::vector<char> buf(100'000);
  for (;;) {
    auto [rec, n] = co_await server.async_read_some(asio::buffer(buf), kTuple);
    if (rec) {
      // Any error other than eof ends the echo without a shutdown. On eof the server sends its own
      // close_notify, which is what completes the client's async_shutdown, and returns that
      // result.
      if (rec != asio::error::eof) co_return rec;
      auto [sec] = co_await server.async_shutdown(kTuple);
      co_return sec;
    }
    auto [wec, wn] = co_await asio::async_write(server, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return wec;
  }
}

// serverEnd is the result echo returned and clientShutdown the client's async_shutdown result; a
// clean run leaves both empty.
struct EchoOutcome {
  std::string received;
  error_code serverEnd, clientShutdown;
};

// Writes `sent` as one large write and then as gathered small and large pieces, while
// reading the echo back through reads of very different sizes.
template <class ServerStream>
asio::awaitable<EchoOutcome> echoRun(asio::any_io_executor ex, const std::string& sent, auto makeServer) {
  // Both ends come from one loopback pair; the server's stream type is chosen by the test through
  // makeServer.
  auto [clientSocket, serverSocket] = co_await connectedPair(ex);
  EchoOutcome out;
  // The server stream lives in this frame while echo holds a reference to it, so this coroutine
  // must not return before serverDone is set; the last settleUntil ensures that.
  ServerStream server = makeServer(std::move(serverSocket));
  bool serverDone = false;
  // The server runs concurrently because its handshake has to progress while clientOn awaits the
  // client's. The handler ignores the exception_ptr and records only the returned error.
  asio::co_spawn(ex, echo(server), [&](std::exception_ptr, error_code ec) {
    out.serverEnd = ec;
    serverDone = true;
  });
  TLSStream client = co_await clientOn(std::move(clientSocket));

  bool writerDone = false;
  // The writer captures by reference and is spawned detached, so client, sent and writerDone must
  // outlive it; waiting on writerDone before returning keeps that true.
  auto writer = [&]() -> asio::awaitable<void> {
    size_t half = sent.size() / 2;
    // The first half goes out as one large write: for the 6 MiB payload, half is 3,145,728 bytes.
    co_await asio::async_write(client, asio::buffer(sent.data(), half), asio::use_awaitable);
    // Each step gathers three pieces of up to 7, 40,000 and 1 bytes. With 50,000 bytes left: a=7,
    // b=40,000, c=1, and pos advances by 40,008. With 10 left: a=7, b=3, c=0, so a zero-length
    // piece is also exercised.
    for (size_t pos = half; pos < sent.size();) {
      size_t a = std::min<size_t>(7, sent.size() - pos);
      size_t b = std::min<size_t>(40'000, sent.size() - pos - a);
      size_t c = std::min<size_t>(1, sent.size() - pos - a - b);
      std::array<asio::const_buffer, 3> pieces{asio::buffer(sent.data() + pos, a),
                                               asio::buffer(sent.data() + pos + a, b),
                                               asio::buffer(sent.data() + pos + a + b, c)};
      co_await asio::async_write(client, pieces, asio::use_awaitable);
      pos += a + b + c;
    }
    writerDone = true;
  };
  // The writer runs alongside the read loop below. If the client only wrote, the server's echo
  // would fill the socket buffers, the server would stop reading, and the client's write would
  // stall.
  asio::co_spawn(ex, writer(), asio::detached);

  // Read sizes cycle through 1, 13, 1000, 65,536 and 300,000; i=5 wraps back to 1. want is capped
  // at what is still due, so the last read never asks past the end; buf is sized for the largest.
  const size_t sizes[] = {1, 13, 1000, 65'536, 300'000};
  std::vector<char> buf(300'000);
  for (size_t i = 0; out.received.size() < sent.size(); ++i) {
    size_t want = std::min(sizes[i % std::size(sizes)], sent.size() - out.received.size());
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.data(), want), kTuple);
    // Any error, including eof before every byte has come back, throws out of the run.
    if (ec) throw boost::system::system_error(ec, "client read");
    out.received.append(buf.data(), n);
  }
  // The writer's last completion and the server's answer to close_notify are on
  // their way; the run's time limit bounds the wait.
  asio::steady_timer settle(ex);
  // Polls the flag every 5 ms. The flag is taken by reference, so a change made by the other
  // coroutine is seen.
  auto settleUntil = [&](const bool& flag) -> asio::awaitable<void> {
    while (!flag) {
      settle.expires_after(std::chrono::milliseconds(5));
      co_await settle.async_wait(asio::use_awaitable);
    }
  };
  // Waiting for the writer keeps the client's shutdown from overlapping the writer's final write
  // on the same stream.
  co_await settleUntil(writerDone);
  // The client's close_notify makes the server's read return eof, and the server's answering
  // close_notify completes this shutdown.
  auto [sec] = co_await client.async_shutdown(kTuple);
  out.clientShutdown = sec;
  // Waits for echo to finish, because the server stream it uses is a local of this coroutine.
  co_await settleUntil(serverDone);
  co_return out;
}

// 6 << 20 is 6,291,456 bytes with seed 1. The server is Asio's own ssl::stream over a plain
// socket, so TLSStream's client side is checked against a separate implementation.
TEST(TLSStream, EchoesLargeAndGatheredWritesThroughSmallReadsAgainstAsiosStream) {
  const std::string sent = randomBytes(6 << 20, 1);
  auto out = runAsync([&](asio::any_io_executor ex) {
    return echoRun<ssl::stream<tcp::socket>>(
        ex, sent, [](tcp::socket s) { return ssl::stream<tcp::socket>(std::move(s), serverContext()); });
  });
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing megabytes on a failure; only
  // the size is reported.
  EXPECT_TRUE(out.received == sent) << "the echo of " << out.received.size() << " bytes differs";
  EXPECT_FALSE(out.clientShutdown) << out.clientShutdown.message();
  EXPECT_FALSE(out.serverEnd) << out.serverEnd.message();
}

// Both ends are TLSStream here, with 3 << 20 = 3,145,728 bytes and seed 2.
TEST(TLSStream, ServesAsTheServerSideToo) {
  const std::string sent = randomBytes(3 << 20, 2);
  auto out = runAsync([&](asio::any_io_executor ex) {
    return echoRun<TLSStream>(
        ex, sent, [](tcp::socket s) { return TLSStream(beast::tcp_stream(std::move(s)), serverContext()); });
  });
  EXPECT_TRUE(out.received == sent) << "the echo of " << out.received.size() << " bytes differs";
  EXPECT_FALSE(out.clientShutdown) << out.clientShutdown.message();
  EXPECT_FALSE(out.serverEnd) << out.serverEnd.message();
}

// A server driven through the engine alone, so that the test decides which
// ciphertext bytes reach the client.
struct EngineServer {
  // Ciphertext reaches this socket only through send and flush, which lets a test withhold,
  // truncate or alter the bytes.
  tcp::socket socket;
  TLSEngine engine{serverContext().native_handle()};

  // Each round steps the engine and flushes whatever it produced, even when it reports an error,
  // so those bytes leave before the throw. It stops once nothing is wanted; any other want is
  // answered by reading ciphertext into inputSpace and reporting the count through received.
  asio::awaitable<void> handshake() {
    for (;;) {
      error_code ec;
      auto want = engine.handshake(true, ec);
      co_await flush();
      if (ec) throw boost::system::system_error(ec, "server handshake");
      if (want == TLSEngine::Want::nothing) co_return;
      size_t n = co_await socket.async_read_some(engine.inputSpace(), asio::use_awaitable);
      engine.received(n);
    }
  }
  // Encrypts without sending. std::exchange moves the outbox out and leaves it empty, so the
  // caller owns exactly these records, and the EXPECT checks that the whole text was taken in one
  // write.
  std::string encrypt(std::string_view text) {
    error_code ec;
    asio::const_buffer b(text.data(), text.size());
    EXPECT_EQ(engine.write(&b, 1, ec), text.size());
    return std::exchange(engine.outbox(), {});
  }
  asio::awaitable<void> send(std::string_view bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  // Taking the outbox with std::exchange empties it, so no bytes are ever sent twice.
  asio::awaitable<void> flush() { co_await send(std::exchange(engine.outbox(), {})); }
  // The next `n` bytes of plaintext from the client.
  asio::awaitable<std::string> receive(size_t n) {
    // engine.read fills out from offset have onward. Only Want::input leads to a socket read; any
    // other want loops straight back to engine.read until n bytes are in.
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
      error_code ec;
      size_t got = 0;
      auto want = engine.read(out.data() + have, n - have, got, ec);
      if (ec) throw boost::system::system_error(ec, "server read");
      have += got;
      if (want == TLSEngine::Want::input)
        engine.received(co_await socket.async_read_some(engine.inputSpace(), asio::use_awaitable));
    }
    co_return out;
  }
};

// The server requests a key update before sending ping. The client's read of ping processes it, so
// the client's later pong must go out under updated keys, or the server's receive fails.
TEST(TLSStream, AnswersTheKeyUpdateThatAReadBrings) {
  auto answer = runAsync([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto [clientSocket, serverSocket] = co_await connectedPair(ex);
    EngineServer server{std::move(serverSocket)};
    std::string answer;
    auto serve = [&]() -> asio::awaitable<void> {
      co_await server.handshake();
      // Our key changes now, and the client must change its own before it writes again.
      EXPECT_EQ(SSL_key_update(server.engine.handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      co_await server.send(server.encrypt("ping"));
      // The server decrypts pong only if the client followed the update; otherwise engine.read
      // sets an error and serve throws.
      answer = co_await server.receive(4);
    };
    bool served = false;
    // A server exception is rethrown from the completion handler, so it leaves the executor's run
    // loop instead of being dropped.
    asio::co_spawn(ex, serve(), [&](std::exception_ptr e) {
      served = true;
      if (e) std::rethrow_exception(e);
    });
    TLSStream client = co_await clientOn(std::move(clientSocket));
    std::array<char, 4> buf;
    // async_read rather than read_some, so all four bytes arrive even if they come split across
    // reads.
    co_await asio::async_read(client, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string_view(buf.data(), buf.size()), "ping");
    co_await asio::async_write(client, asio::buffer("pong", 4), asio::use_awaitable);
    asio::steady_timer settle(ex);
    // serve refers to server and answer, both locals of this coroutine, so it has to finish first.
    while (!served) {
      settle.expires_after(std::chrono::milliseconds(5));
      co_await settle.async_wait(asio::use_awaitable);
    }
    co_return answer;
  });
  EXPECT_EQ(answer, "pong");
}

// Proper close_notify, TCP FIN with no close_notify, FIN after a truncated record, and a record
// with one flipped bit.
enum class Ending { closeNotify, closeWithoutNotify, closeMidRecord, corruptRecord };

// first is the error that ended the read loop; again is the result of one more read afterwards.
struct EndOutcome {
  std::string received;
  error_code first, again;
};

asio::awaitable<EndOutcome> endingRun(asio::any_io_executor ex, Ending ending) {
  auto [clientSocket, serverSocket] = co_await connectedPair(ex);
  EngineServer server{std::move(serverSocket)};
  auto serve = [&]() -> asio::awaitable<void> {
    co_await server.handshake();
    // first travels as its own record ahead of any ending, so the client always has data to hand
    // out before the ending shows.
    co_await server.send(server.encrypt("first"));
    // One record: the session's sequence numbers allow no gap before close_notify.
    std::string second = ending == Ending::closeNotify ? "" : server.encrypt(std::string(1000, 's'));
    switch (ending) {
      case Ending::closeNotify: {
        error_code ec;
        server.engine.shutdown(ec);  // waits for the client's answer; the test does not
        // shutdown left the close_notify in the outbox, and flush is what sends it.
        co_await server.flush();
        break;
      }
      case Ending::closeWithoutNotify:
        break;
      case Ending::closeMidRecord:
        // Cuts the last 10 bytes of the record's ciphertext, so the record header promises more
        // than ever arrives before FIN.
        co_await server.send(std::string_view(second).substr(0, second.size() - 10));
        break;
      case Ending::corruptRecord:
        // Byte 100 lies past the 5-byte TLS record header, inside the protected payload, so the
        // record fails authentication.
        second[100] ^= 1;
        co_await server.send(second);
        break;
    }
    // Half-close: FIN follows whatever was sent, while the socket stays readable.
    server.socket.shutdown(tcp::socket::shutdown_send);
  };
  asio::co_spawn(ex, serve(), asio::detached);

  TLSStream client = co_await clientOn(std::move(clientSocket));
  EndOutcome out;
  std::vector<char> buf(4096);
  // n is appended even on the completion that carries the error, so any bytes handed out with it
  // would be counted; each case expects exactly first.
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
    out.received.append(buf.data(), n);
    if (ec) {
      out.first = ec;
      break;
    }
  }
  // After the ending, a further read must fail in the same way rather than block or return data.
  auto [again, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
  out.again = again;
  co_return out;
}

TEST(TLSStream, EndsWithEOFOnlyAfterCloseNotifyAndNeverHandsOutAPartialRecord) {
  // stream_truncated is Asio's error for a TLS stream whose transport ends without close_notify.
  const error_code truncated = ssl::error::stream_truncated;
  struct Case {
    Ending ending;
    error_code expected;  // default: an error of the SSL category
    const char* name;
  } cases[] = {
      {Ending::closeNotify, asio::error::eof, "close_notify"},
      {Ending::closeWithoutNotify, truncated, "no close_notify"},
      {Ending::closeMidRecord, truncated, "half a record"},
      {Ending::corruptRecord, {}, "a corrupt record"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh run and a fresh connection.
    auto out = runAsync([&](asio::any_io_executor ex) { return endingRun(ex, c.ending); });
    EXPECT_TRUE(out.received == "first") << c.name << ": received " << out.received.size() << " bytes";
    if (c.expected) {
      EXPECT_EQ(out.first, c.expected) << c.name << ": " << out.first.message();
    } else {
      // For the corrupt record, only the SSL category is checked; the exact code is not fixed by
      // the test.
      EXPECT_EQ(out.first.category(), asio::error::get_ssl_category())
          << c.name << ": " << out.first.message();
    }
    EXPECT_EQ(out.again, out.first) << c.name << ": a later read ends the same way";
  }
}

// The server completes its handshake but never writes, so the client's read can end only through
// the tcp_stream's expiry 100 ms later.
TEST(TLSStream, TheTCPStreamsDeadlineStillApplies) {
  auto ec = runAsync([](asio::any_io_executor ex) -> asio::awaitable<error_code> {
    auto [clientSocket, serverSocket] = co_await connectedPair(ex);
    ssl::stream<tcp::socket> server(std::move(serverSocket), serverContext());
    // The server handshake runs concurrently so that clientOn can complete.
    asio::co_spawn(ex, server.async_handshake(ssl::stream_base::server, kTuple), asio::detached);
    TLSStream client = co_await clientOn(std::move(clientSocket));
    // next_layer is the beast::tcp_stream beneath the TLS layer; its expiry covers the operations
    // that follow, including the reads TLSStream issues for this read.
    client.next_layer().expires_after(std::chrono::milliseconds(100));
    std::array<char, 16> buf;
    auto [rec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
    co_return rec;
  });
  EXPECT_EQ(ec, beast::error::timeout) << ec.message();
}

}  // namespace
}  // namespace corvane::testing
