// The HTTP/2 client against nghttpd (TLS and cleartext), plus small local peers
// for the failure cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/external_server.hpp"
#include "fixtures/nghttpd_server.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/run_async.hpp"
#include "fixtures/tls_test_cert.hpp"
#include "net/async_pipe.hpp"
#include "net/connection_pool.hpp"
#include "net/http2_client.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ExternalServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Holds what one exchange produced. The defaults stand for stages not reached.
struct Outcome {
  Result<ResponseHead> head = Error("not sent");
  Result<std::string> body = Error("not read");
  Headers trailers;
};

// A URL that does not parse records a non-fatal failure and leaves the request's url at its
// default.
Request makeRequest(const std::string& url, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  Result<URL> u = parseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  if (u) req.url = *u;
  return req;
}

// Verification is skipped by default because the local servers present a test certificate; tests
// that need it turn it back on. allowH2C decides whether cleartext h2 may be used.
HTTP2Options h2(bool allowH2C, std::chrono::milliseconds timeout = 10s) {
  HTTP2Options o;
  o.allowH2C = allowH2C;
  o.base.skipVerify = true;
  o.base.timeout = timeout;
  return o;
}

// The 64 << 20 = 67108864-byte limit leaves room for the 3 MiB file.
Outcome exchange(Request req, HTTP2Options opts) {
  return testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    auto client = makeHTTP2Client(ex, opts);
    Outcome out;
    out.head = co_await client->send(std::move(req));
    if (!out.head) co_return out;
    out.body = co_await client->readAll(64 << 20);
    out.trailers = client->trailers();
    co_return out;
  });
}

// nghttpd with a small and a 3 MiB file.
class Nghttpd : public testing::NghttpdServer {
 public:
  // Extra arguments go to nghttpd unchanged, as the trailer test does.
  explicit Nghttpd(bool tls, std::vector<std::string> extra = {}) : NghttpdServer(tls, files(), std::move(extra)) {}

 private:
  // big.bin is 3 << 20 = 3145728 bytes cycling a to z, so the byte at offset k is 'a' + k % 26.
  static std::map<std::string, std::string> files() {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    return {{"small.txt", "hello over h2"}, {"big.bin", big}};
  }
};

class HTTP2Client : public ::testing::Test {
 protected:
  // Tests in this fixture are skipped, not failed, where nghttpd is missing.
  void SetUp() override {
    if (!testing::NghttpdServer::installed()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  }
};

TEST_F(HTTP2Client, FetchesOverTLSWithALPNAndOverCleartext) {
  Nghttpd tls(true);
  Outcome a = exchange(makeRequest(tls.url("/small.txt")), h2(false));
  ASSERT_TRUE(a.head.ok()) << a.head.error().message;
  EXPECT_EQ(a.head->status, 200);
  // The version is reported as HTTP/2.0 even though h2 was chosen by ALPN.
  EXPECT_EQ(a.head->proto, "HTTP/2.0");
  EXPECT_EQ(a.head->statusText(), "200 OK");
  // 13 is the length of "hello over h2".
  EXPECT_EQ(a.head->contentLength, 13);
  EXPECT_EQ(a.head->headers.get("Content-Length"), "13");  // canonical names
  EXPECT_EQ(*a.body, "hello over h2");

  HTTP2Options verifying = h2(false);
  // Turning verification back on makes the test certificate fail.
  verifying.base.skipVerify = false;
  Outcome unverified = exchange(makeRequest(tls.url("/small.txt")), verifying);
  ASSERT_FALSE(unverified.head.ok());
  EXPECT_THAT(unverified.head.error().message, HasSubstr("failed to verify certificate"));

  Nghttpd plain(false);
  Outcome b = exchange(makeRequest(plain.url("/small.txt")), h2(true));
  ASSERT_TRUE(b.head.ok()) << b.head.error().message;
  EXPECT_EQ(*b.body, "hello over h2");
  // With cleartext allowed an https URL is spoken in cleartext too.
  Outcome c = exchange(makeRequest(plain.url("/small.txt", "https")), h2(true));
  ASSERT_TRUE(c.head.ok()) << c.head.error().message;
  EXPECT_EQ(*c.body, "hello over h2");
}

TEST_F(HTTP2Client, RefusesWhatItMustNotSpeak) {
  testing::HTTP1TestServer http1([](const testing::ReceivedRequest&) {
    return testing::ScriptedReply{testing::rawResponse(200, {}, "h1")};
  });
  // Without allowH2C, an http URL is refused.
  Outcome cleartext = exchange(makeRequest(http1.url("/")), h2(false));
  ASSERT_FALSE(cleartext.head.ok());
  EXPECT_THAT(cleartext.head.error().message, HasSubstr("unsupported protocol scheme \"http\""));
  // ws is refused even when cleartext h2 is allowed, and neither case opens a connection.
  Outcome ws = exchange(makeRequest("ws://127.0.0.1:" + std::to_string(http1.port()) + "/"), h2(true));
  ASSERT_FALSE(ws.head.ok());
  EXPECT_THAT(ws.head.error().message, HasSubstr("unsupported protocol scheme \"ws\""));
  EXPECT_EQ(http1.connections(), 0u);

  testing::HTTP1TestServer onlyHTTP1([](const testing::ReceivedRequest&) {
    return testing::ScriptedReply{testing::rawResponse(200, {}, "h1")};
  }, {.tls = true});
  // The TLS handshake succeeds but the server picks no h2, so the client stops before sending a
  // request.
  Outcome noH2 = exchange(makeRequest(onlyHTTP1.url("/")), h2(false));
  ASSERT_FALSE(noH2.head.ok());
  EXPECT_THAT(noH2.head.error().message, HasSubstr("the server did not select h2 by ALPN"));
  EXPECT_TRUE(onlyHTTP1.requests().empty());
}

// A request body goes out with its own length in content-length; two independent
// servers (nghttp2's and python-h2's) reset a stream whose DATA disagrees with it.
TEST_F(HTTP2Client, SendsABodyWithItsLengthToIndependentServers) {
  if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Peer {
    std::string name;
    std::string url;
    bool h2c;
    bool reportsLength;  // the python server echoes the content-length it saw
  };
  auto pythonH2 = [](bool tls) {
    std::vector<std::string> extra;
    // The python server gets TLS only through these arguments, using the shared test certificate.
    if (tls) extra = {"--tls", testing::testCertificate().certFile, testing::testCertificate().keyFile};
    return std::make_unique<ExternalServer>(testing::pythonServer("h2_test_server.py", extra));
  };
  Nghttpd nghttpdTLS(true), nghttpdPlain(false);
  auto pythonTLS = pythonH2(true), pythonPlain = pythonH2(false);
  auto at = [](uint16_t port, std::string_view scheme) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/upload";
  };
  std::vector<Peer> peers = {
      {"nghttpd TLS", nghttpdTLS.url("/upload"), false, false},
      {"nghttpd h2c", nghttpdPlain.url("/upload"), true, false},
      {"python-h2 TLS", at(pythonTLS->port(), "https"), false, true},
      {"python-h2 h2c", at(pythonPlain->port(), "http"), true, true},
  };
  for (const Peer& peer : peers) {
    // 100000 bytes is more than the 65535-byte initial stream window HTTP/2 defines, so that body
    // must be sent across window updates. Sizes 0 and 1 check the empty and smallest bodies.
    for (size_t size : {size_t{0}, size_t{1}, size_t{100000}}) {
      for (std::string method : {"POST", "PUT"}) {
        SCOPED_TRACE(peer.name + " " + method + " body of " + std::to_string(size));
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
        Request req = makeRequest(peer.url, method);
        req.body = body;
        Outcome out = exchange(std::move(req), h2(peer.h2c));
        ASSERT_TRUE(out.head.ok()) << out.head.error().message;
        EXPECT_EQ(out.head->status, 200);
        ASSERT_TRUE(out.body.ok()) << out.body.error().message;
        EXPECT_EQ(out.body->size(), size);
        // Compared with == so a failure does not print 100000 bytes.
        EXPECT_TRUE(*out.body == body);
        // Only the python server reports the content-length it saw, and it must equal the body
        // size, 0 included.
        if (peer.reportsLength) {
          EXPECT_EQ(out.head->headers.get("X-Request-Content-Length"), std::to_string(size));
        }
      }
    }
  }
}

TEST_F(HTTP2Client, DeliversTrailersApart) {
  // Each argument asks nghttpd to send one trailer field after the body.
  Nghttpd server(true, {"--trailer=x-sum: 42", "--trailer=x-note: done"});
  Outcome out = exchange(makeRequest(server.url("/small.txt")), h2(false));
  ASSERT_TRUE(out.head.ok()) << out.head.error().message;
  EXPECT_EQ(*out.body, "hello over h2");
  // A trailer field must not appear among the response's headers.
  EXPECT_FALSE(out.head->headers.contains("X-Sum"));
  // Trailer names come back canonicalised, in the order sent.
  EXPECT_THAT(out.trailers.grouped(), ElementsAre(Pair("X-Sum", ElementsAre("42")), Pair("X-Note", ElementsAre("done"))));
}

TEST_F(HTTP2Client, StreamsARequestBodyFedOverTime) {
  Nghttpd server(false);
  std::string expected;
  // 40 pieces of 30000 bytes, 1200000 in all, each a single letter so misordered pieces show.
  for (int i = 0; i < 40; ++i) expected += std::string(30000, static_cast<char>('A' + i % 26));
  auto got = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto pipe = AsyncPipe::create();
    Request req = makeRequest(server.url("/upload"), "POST");
    req.bodyStream = pipe;
    // The feeder writes piece by piece; each write returns once the client took it.
    asio::co_spawn(ex, [pipe, &expected]() -> asio::awaitable<void> {
      for (size_t off = 0; off < expected.size(); off += 30000) {
        Status st = co_await pipe->write(std::string_view(expected).substr(off, 30000));
        // A failed write means the pipe was closed on the client side, so feeding stops.
        if (!st) co_return;
      }
      pipe->closeWrite();
    }, asio::detached);
    auto client = makeHTTP2Client(ex, h2(true));
    auto head = co_await client->send(std::move(req));
    if (!head) co_return head.error().message;
    auto body = co_await client->readAll(64 << 20);
    co_return body ? *body : body.error().message;
  });
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(HTTP2Client, ReadsALargeBodyPieceByPiece) {
  Nghttpd server(true);
  auto outcome = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<size_t, size_t>> {
    auto client = makeHTTP2Client(ex, h2(false));
    auto head = co_await client->send(makeRequest(server.url("/big.bin")));
    if (!head) co_return std::pair<size_t, size_t>{0, 0};
    std::array<char, 32768> buf;
    size_t total = 0, reads = 0;
    for (;;) {
      // A zero count or an error ends the loop. Each read must fit the 32768-byte buffer.
      auto n = co_await client->readSome(buf);
      if (!n || *n == 0) break;
      EXPECT_LE(*n, buf.size());
      // The first byte of each read must match the pattern at the running offset, so a lost or
      // repeated piece is caught.
      EXPECT_EQ(buf[0], static_cast<char>('a' + total % 26));
      total += *n;
      ++reads;
    }
    co_return std::pair{total, reads};
  });
  EXPECT_EQ(outcome.first, size_t{3} << 20);
  // 3145728 / 32768 = 96, so at least 96 reads are needed when no read returns more than the
  // buffer.
  EXPECT_GE(outcome.second, 96u);
}

TEST_F(HTTP2Client, TheTimeLimitCoversTheWholeExchange) {
  // A listener that never accepts: the connection opens, nothing answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed sin_port lets the system pick the port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // Cleartext h2 with a 600ms limit, so the wait for the head times out.
  Outcome head = exchange(makeRequest(silent), h2(true, 600ms));
  ::close(fd);
  ASSERT_FALSE(head.head.ok());
  EXPECT_THAT(head.head.error().message, HasSubstr("timeout of 600ms exceeded while awaiting headers"));

  // A slow reader: the window keeps the peer from sending it all at once, and what
  // it sent is always waiting. A shared connection has no time limit of its own.
  Nghttpd server(false);
  // The same check with a private connection and then a pooled one.
  for (bool shared : {false, true}) {
    auto bodyError = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      HTTP2Options opts = h2(true, 800ms);
      // A pooled client shares its connection through the pool instead of owning one.
      if (shared) opts.base.pool = ConnectionPool::create(ex);
      auto client = makeHTTP2Client(ex, opts);
      auto h = co_await client->send(makeRequest(server.url("/big.bin")));
      std::string outcome = h ? "" : h.error().message;
      std::array<char, 1024> buf;
      while (outcome.empty()) {
        auto n = co_await client->readSome(buf);
        if (!n || *n == 0) {
          outcome = n ? "complete" : n.error().message;
          break;
        }
        // One 1ms pause per 1024-byte read: 3 MiB needs 3072 reads, over 3 seconds, so the 800ms
        // limit runs out mid-body.
        asio::steady_timer pause(ex, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      // The pool is shut down before the coroutine returns, in both rounds that used one.
      if (opts.base.pool) opts.base.pool->shutdown();
      co_return outcome;
    });
    // Both the private and the shared case must end with the body timeout.
    EXPECT_EQ(bodyError, "timeout of 800ms exceeded while reading body") << (shared ? "shared" : "private");
  }
}

// A cancelled exchange hands out nothing more, also what had come before.
TEST_F(HTTP2Client, CancelEndsTheBodyAlsoWhenSomeIsWaiting) {
  Nghttpd server(false);
  for (std::string path : {"/small.txt", "/big.bin"}) {  // whole, or a window's worth
    auto next = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto client = makeHTTP2Client(ex, h2(true));
      auto h = co_await client->send(makeRequest(server.url(path)));
      if (!h) co_return h.error().message;
      // A one-byte read leaves everything else that arrives waiting in the client.
      std::array<char, 1> first;
      auto n = co_await client->readSome(first);
      if (!n) co_return n.error().message;
      asio::steady_timer pause(ex, 100ms);  // the rest arrives
      co_await pause.async_wait(asio::use_awaitable);
      client->cancel();
      pause.expires_after(10ms);  // the cancellation runs
      co_await pause.async_wait(asio::use_awaitable);
      std::array<char, 1024> rest;
      // After the cancel, even bytes already received are not handed out.
      n = co_await client->readSome(rest);
      co_return n ? "read " + std::to_string(*n) + " bytes" : n.error().message;
    });
    EXPECT_EQ(next, "context canceled") << path;
  }
}

TEST_F(HTTP2Client, CancelResetsTheStreamAndFailsTheWriters) {
  Nghttpd server(false);
  auto outcome = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto pipe = AsyncPipe::create();
    Request req = makeRequest(server.url("/upload"), "POST");
    req.bodyStream = pipe;
    auto client = makeHTTP2Client(ex, h2(true));
    std::string writeResult;
    asio::steady_timer writerDone(ex, 5s);  // cancelled when the feeder has its answer
    asio::co_spawn(ex, [pipe, &writeResult, &client, &writerDone]() -> asio::awaitable<void> {
      // The first piece is taken, then the feeder cancels the client itself before writing again.
      Status first = co_await pipe->write("first piece");
      client->cancel();
      // This write must fail, since the cancel closed the pipe.
      Status second = co_await pipe->write("never taken");
      // The result is reported only when the first write succeeded and the second failed; anything
      // else gives "unexpected".
      writeResult = first && !second ? second.error().message : "unexpected";
      writerDone.cancel();
    }, asio::detached);
    auto head = co_await client->send(std::move(req));
    // If the feeder has not finished, wait for it. as_tuple keeps the timer's cancellation from
    // being thrown.
    if (writeResult.empty()) co_await writerDone.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::pair{head ? std::string("answered") : head.error().message, writeResult};
  });
  EXPECT_THAT(outcome.first, HasSubstr("context canceled"));
  // The second write fails with the pipe's closed-pipe message.
  EXPECT_EQ(outcome.second, std::string(AsyncPipe::kClosedPipe));
}

}  // namespace
}  // namespace corvane::net

namespace corvane::net {
namespace {

// On a shared connection a reader that stops holds back only its own stream:
// the peer fills that stream's window, and the connection's has room for the rest.
TEST(HTTP2SharedConnection, AReaderThatStopsHoldsUpNoOtherStream) {
  if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  ExternalServer server(testing::pythonServer("h2_test_server.py"));
  // The python server's /echo returns the posted body and reports in X-Connection which connection
  // served it.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  std::string body(2 << 20, '\0');  // echoed: eight times a stream's window
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto outcome = testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto pool = ConnectionPool::create(ex);
    HTTP2Options opts = h2(true);
    opts.base.pool = pool;
    std::vector<std::string> out;
    auto post = [&](HTTPClient& client) -> asio::awaitable<Result<ResponseHead>> {
      Request req = makeRequest(url, "POST");
      req.body = body;
      co_return co_await client.send(std::move(req));
    };
    // This client's response is never read, so its stream's window fills and stays full.
    auto stalled = makeHTTP2Client(ex, opts);
    auto head = co_await post(*stalled);  // and never read
    // "1" is the connection the stalled stream used, and every later exchange must reuse it.
    out.push_back(head ? std::string(head->headers.get("X-Connection")) : head.error().message);
    for (int i = 0; i < 4; ++i) {
      auto client = makeHTTP2Client(ex, opts);
      auto h = co_await post(*client);
      if (!h) {
        out.push_back(h.error().message);
        break;
      }
      auto got = co_await client->readAll(4 << 20);
      // Each later stream on the same connection must still get its whole echoed body.
      out.push_back(std::string(h->headers.get("X-Connection")) + (got && *got == body ? " whole" : " broken"));
    }
    // Released before the pool is shut down.
    stalled.reset();
    pool->shutdown();
    co_return out;
  });
  ASSERT_EQ(outcome.size(), 5u);
  EXPECT_EQ(outcome[0], "1");
  // Every later exchange reused connection 1 and got its body whole, so the stalled stream held up
  // no other.
  for (size_t i = 1; i < outcome.size(); ++i) EXPECT_EQ(outcome[i], "1 whole") << i;
}

// A refused stream goes once more on another connection, with its body: whole, or
// streamed and written only after the refusal.
TEST(HTTP2SharedConnection, ARefusedStreamGoesOnceMoreElsewhereWithItsBody) {
  if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  // The first connection refuses both first attempts; it stays open, without GOAWAY.
  ExternalServer server(testing::pythonServer("h2_test_server.py", {"--refuse-first", "2"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
  auto outcome =
      testing::runAsync([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto pool = ConnectionPool::create(ex);
        HTTP2Options opts = h2(true);
        opts.base.pool = pool;
        std::vector<std::string> out;
        // Two rounds: a body known in full, then a body fed through a pipe.
        for (bool streamed : {false, true}) {
          Request req = makeRequest(url, "POST");
          auto written = std::make_shared<std::string>("not written");  // the feeder may outlive this round
          if (streamed) {
            auto pipe = AsyncPipe::create();
            req.bodyStream = pipe;
            asio::co_spawn(
                ex,
                [pipe, written, ex]() -> asio::awaitable<void> {
                  // The wait puts the write long after the refusal.
                  asio::steady_timer later(ex, 500ms);  // long after the refusal
                  co_await later.async_wait(asio::use_awaitable);
                  Status st = co_await pipe->write("streamed body");
                  *written = st ? "written" : st.error().message;
                  pipe->closeWrite();
                },
                asio::detached);
          } else {
            req.body = "whole body";
          }
          auto client = makeHTTP2Client(ex, opts);
          // The send is refused on the first connection and retried once on a second.
          auto h = co_await client->send(std::move(req));
          if (!h) {
            out.push_back(h.error().message);
            continue;
          }
          auto body = co_await client->readAll(1 << 20);
          out.push_back(std::string(h->headers.get("X-Connection")) + " " +
                        (body ? *body : body.error().message) + (streamed ? " " + *written : ""));
        }
        pool->shutdown();
        co_return out;
      });
  // Both rounds were answered on connection 2 with their body intact, and the streamed body was
  // still written after the refusal.
  EXPECT_THAT(outcome, ElementsAre("2 whole body", "2 streamed body written"));
}

}  // namespace
}  // namespace corvane::net
