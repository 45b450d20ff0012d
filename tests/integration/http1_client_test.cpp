// The HTTP/1.1 client against an in-process server on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "fixtures/gzip_encode.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/run_async.hpp"
#include "net/http_client.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using testing::FieldList;
using testing::HTTP1TestServer;
using testing::rawResponse;
using testing::ReceivedRequest;
using testing::runAsync;
using testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Holds what one exchange produced. The defaults mark stages never reached, so a failed send
// leaves body as its "not read" error and trailers empty.
struct Outcome {
  Result<ResponseHead> head = Error("not sent");
  Result<std::string> body = Error("not read");
  Headers trailers;
};

// A URL that does not parse records a non-fatal test failure, and the request is still returned
// with a default url so the caller can go on.
Request makeRequest(const std::string& url, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  Result<URL> u = parseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  if (u) req.url = *u;
  return req;
}

// Runs one exchange on a fresh HTTP/1.1 client. It sends the request and, only if a head came
// back, reads the body up to 1 << 20 = 1048576 bytes. It copies the trailers after that, since
// they follow the body. runAsync returns the finished Outcome, so capturing req and opts by
// reference covers the whole coroutine.
Outcome exchange(Request req, ClientOptions opts = {}) {
  return runAsync([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<Outcome> {
    auto client = makeHTTP1Client(ex, opts);
    Outcome out;
    out.head = co_await client->send(std::move(req));
    if (!out.head) co_return out;
    out.body = co_await client->readAll(1 << 20);
    out.trailers = client->trailers();
    co_return out;
  });
}

// Turns a status, field list and body into the raw response text the test server writes back.
ScriptedReply reply(int status, const FieldList& headers, std::string_view body) {
  return {rawResponse(status, headers, body)};
}

// The server sends set-cookie twice under different spellings among other fields, and the client
// sends two x-custom fields, so both directions check name handling and value order.
TEST(HTTP1Client, SendsTheRequestAndReportsTheResponseAsReceived) {
  HTTP1TestServer server([](const ReceivedRequest&) {
    return reply(201, {{"set-cookie", "a=1"}, {"X-Thing", "x"}, {"SET-COOKIE", "b=2"}, {"Connection", "close"}}, "made");
  });
  Request req = makeRequest(server.url("/items?x=1"), "POST");
  req.headers.add("x-custom", "v1");
  req.headers.add("X-Custom", "v2");
  req.body = "payload";
  Outcome out = exchange(req);

  ASSERT_TRUE(out.head.ok()) << out.head.error().message;
  const ResponseHead& head = *out.head;
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.statusText(), "201 X");
  EXPECT_EQ(head.proto, "HTTP/1.1");
  // The two cookie fields, spelled "set-cookie" and "SET-COOKIE", are found under one name with
  // their values in arrival order.
  EXPECT_EQ(head.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // The first field is reported under its canonical spelling, not the lower-case form the server
  // sent.
  EXPECT_EQ(head.headers.fields().front().name, "Set-Cookie");
  // This counts distinct names rather than fields, so the two cookie fields count once.
  EXPECT_EQ(head.headers.nameCount(), 4u);
  EXPECT_EQ(head.contentLength, 4);
  // The server's Connection: close is surfaced as head.close.
  EXPECT_TRUE(head.close);
  EXPECT_FALSE(head.uncompressed);
  EXPECT_TRUE(head.transferEncoding.empty());
  ASSERT_TRUE(out.body.ok());
  EXPECT_EQ(*out.body, "made");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/items?x=1");
  // Host is built from the URL's host and the server's ephemeral port.
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Fields added as x-custom and X-Custom go out as two values of one name, in the order they were
  // added.
  EXPECT_EQ(got[0].headerValues("X-Custom"), (std::vector<std::string>{"v1", "v2"}));
  // "payload" is 7 bytes, so the client computed the length itself.
  EXPECT_EQ(got[0].header("Content-Length"), "7");
  // The client asks for gzip on its own when the caller did not set Accept-Encoding.
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[0].body, "payload");
}

// None of the three requests has a body, yet POST must still declare Content-Length: 0 while GET
// and DELETE send no length at all.
TEST(HTTP1Client, SendsContentLengthOnlyWhereItBelongs) {
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(204, {}, ""); });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Outcome out = exchange(makeRequest(server.url("/"), method));
    ASSERT_TRUE(out.head.ok()) << out.head.error().message;
  }
  // Indices follow the loop order GET, POST, DELETE, because each exchange finishes before the
  // next starts.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].headerValues("Content-Length").empty());
  EXPECT_EQ(got[1].header("Content-Length"), "0");
  EXPECT_TRUE(got[2].headerValues("Content-Length").empty());
}

TEST(HTTP1Client, NeverFollowsARedirect) {
  // The 302 carries both a Location and a body, so following it would show up as a second recorded
  // request or a different body.
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(302, {{"Location", "/elsewhere"}}, "moved"); });
  Outcome out = exchange(makeRequest(server.url("/start")));
  ASSERT_TRUE(out.head.ok());
  EXPECT_EQ(out.head->status, 302);
  EXPECT_EQ(out.head->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(*out.body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTP1Client, KeepsChunkedTrailersApartFromHeaders) {
  HTTP1TestServer server([](const ReceivedRequest& r) {
    // The head announces X-Sum in Trailer. After the terminating 0 chunk, the trailer section or
    // the bare blank line appended below ends the message.
    std::string raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nX-Head: h\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n";
    // Only /with sends trailer fields. X-Sum comes in two spellings that must merge, and X-Other
    // was not announced in Trailer but must still be kept.
    if (r.target == "/with") raw += "X-Sum: 1\r\nx-sum: 2\r\nX-Other: o\r\n";
    raw += "\r\n";
    return ScriptedReply{raw};
  });
  Outcome with = exchange(makeRequest(server.url("/with")));
  ASSERT_TRUE(with.head.ok());
  EXPECT_EQ(*with.body, "hello world");
  // Chunked framing gives no length up front, reported as -1.
  EXPECT_EQ(with.head->contentLength, -1);
  EXPECT_THAT(with.head->transferEncoding, ElementsAre("chunked"));
  // The chunked coding is moved out of headers into transferEncoding.
  EXPECT_FALSE(with.head->headers.contains("Transfer-Encoding"));
  // An announced trailer name must not appear among the head's fields.
  EXPECT_FALSE(with.head->headers.contains("X-Sum"));
  // Trailers keep first-appearance order with canonical names, and the two X-Sum values stay in
  // arrival order.
  EXPECT_THAT(with.trailers.grouped(),
              ElementsAre(Pair("X-Sum", ElementsAre("1", "2")), Pair("X-Other", ElementsAre("o"))));

  Outcome without = exchange(makeRequest(server.url("/without")));
  ASSERT_TRUE(without.head.ok());
  EXPECT_EQ(*without.body, "hello world");
  // An empty trailer section yields no trailers, not an empty entry.
  EXPECT_TRUE(without.trailers.empty());
}

TEST(HTTP1Client, DecodesGzipOnlyWhenItAskedForIt) {
  // 20000 identical bytes compress to far fewer, so getting the long text back proves the client
  // decoded it.
  const std::string text(20000, 'z');
  const std::string gz = testing::gzipEncode(text);
  HTTP1TestServer server([&](const ReceivedRequest&) {
    return reply(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, gz);
  });
  Outcome decoded = exchange(makeRequest(server.url("/")));
  ASSERT_TRUE(decoded.head.ok());
  EXPECT_EQ(*decoded.body, text);
  EXPECT_TRUE(decoded.head->uncompressed);
  // Once decoded, the length is unknown (-1). Content-Encoding and Content-Length are dropped
  // because they describe the compressed bytes, while unrelated fields such as Content-Type stay.
  EXPECT_EQ(decoded.head->contentLength, -1);
  EXPECT_FALSE(decoded.head->headers.contains("Content-Encoding"));
  EXPECT_FALSE(decoded.head->headers.contains("Content-Length"));
  EXPECT_EQ(decoded.head->headers.get("Content-Type"), "text/plain");

  // A caller that sets Accept-Encoding itself, or asks for a Range, takes over the encoding: the
  // compressed bytes come through untouched and keep their Content-Encoding.
  for (auto [name, value] : {std::pair{"Accept-Encoding", "gzip"}, std::pair{"Range", "bytes=0-"}}) {
    Request req = makeRequest(server.url("/"));
    req.headers.set(name, value);
    Outcome raw = exchange(req);
    ASSERT_TRUE(raw.head.ok());
    EXPECT_EQ(*raw.body, gz) << name;
    EXPECT_FALSE(raw.head->uncompressed);
    EXPECT_EQ(raw.head->headers.get("Content-Encoding"), "gzip");
  }
  // With transparentGzip off, the client neither asks for gzip nor decodes.
  ClientOptions off;
  off.transparentGzip = false;
  Outcome plain = exchange(makeRequest(server.url("/")), off);
  EXPECT_EQ(*plain.body, gz);
  auto got = server.requests();
  // The last recorded request is the one from the transparentGzip-off exchange, and it carried no
  // Accept-Encoding.
  EXPECT_EQ(got.back().header("Accept-Encoding"), "");
}

TEST(HTTP1Client, ReportsATruncatedGzipBody) {
  std::string gz = testing::gzipEncode(std::string(5000, 'q'));
  HTTP1TestServer server([&](const ReceivedRequest&) {
    // Only the first half of the gzip stream is sent, so decoding runs out of input before the
    // stream ends.
    return reply(200, {{"Content-Encoding", "gzip"}}, gz.substr(0, gz.size() / 2));
  });
  Outcome out = exchange(makeRequest(server.url("/")));
  ASSERT_TRUE(out.head.ok());
  ASSERT_FALSE(out.body.ok());
  // A gzip stream that ends early is reported as an error rather than as a shorter body.
  EXPECT_EQ(out.body.error().message, "unexpected EOF");
}

TEST(HTTP1Client, OneTimeLimitCoversHeadAndBody) {
  ClientOptions opts;
  // One 700ms budget for the whole exchange, covering both the wait for the head and the body
  // read.
  opts.timeout = 700ms;
  HTTP1TestServer server([](const ReceivedRequest& r) {
    // /silent sends nothing, so the limit is hit before any head arrives.
    if (r.target == "/silent") return ScriptedReply{"", true};
    // /stalled declares 100 bytes but sends only the 7 of "partial", so the head succeeds and the
    // body read waits out the rest of the limit.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true};
  });
  auto start = std::chrono::steady_clock::now();
  Outcome silent = exchange(makeRequest(server.url("/silent")), opts);
  ASSERT_FALSE(silent.head.ok());
  EXPECT_THAT(silent.head.error().message, HasSubstr("timeout of 700ms exceeded while awaiting headers"));
  // The timeout message names the method and URL of the request that failed.
  EXPECT_THAT(silent.head.error().message, HasSubstr("Get \"http://127.0.0.1:"));

  Outcome stalled = exchange(makeRequest(server.url("/stalled")), opts);
  ASSERT_TRUE(stalled.head.ok()) << stalled.head.error().message;
  ASSERT_FALSE(stalled.body.ok());
  EXPECT_EQ(stalled.body.error().message, "timeout of 700ms exceeded while reading body");
  // Both timeouts together must finish well under 5s, so neither exchange waits longer than its
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HTTP1Client, RefusesOtherSchemesWithoutConnecting) {
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(200, {}, ""); });
  // Each scheme is refused before any dial, which the zero connection count below confirms.
  for (std::string scheme : {"ftp", "ws", "h2c"}) {
    Outcome out = exchange(makeRequest(scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(out.head.ok());
    EXPECT_THAT(out.head.error().message, HasSubstr("unsupported protocol scheme \"" + scheme + "\""));
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HTTP1Client, RefusesHeaderFieldsItCannotSendWithoutConnecting) {
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(200, {}, ""); });
  Request badValue = makeRequest(server.url("/"));
  // The CRLF inside the value would start a new header line if written, so the value must be
  // refused before anything is sent.
  badValue.headers.add("X-Split", "a\r\nInjected: yes");
  Outcome a = exchange(badValue);
  ASSERT_FALSE(a.head.ok());
  EXPECT_THAT(a.head.error().message, HasSubstr("invalid header field value for \"X-Split\""));
  Request badName = makeRequest(server.url("/"));
  // A space is not allowed in a field name, so this one is refused as well.
  badName.headers.add("Bad Name", "v");
  Outcome b = exchange(badName);
  ASSERT_FALSE(b.head.ok());
  EXPECT_THAT(b.head.error().message, HasSubstr("invalid header field name \"Bad Name\""));
  // Both refusals happen before a connection is opened.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HTTP1Client, ReportsAClosedPort) {
  uint16_t port = 0;
  {
    HTTP1TestServer gone([](const ReceivedRequest&) { return reply(200, {}, ""); });
    port = gone.port();
  }
  Outcome out = exchange(makeRequest("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(out.head.ok());
  // The message names the address dialled and the system's refusal text.
  EXPECT_THAT(out.head.error().message,
              HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused"));
}

TEST(HTTP1Client, VerifiesCertificatesUnlessToldToSkip) {
  // A TLS server with a self-signed certificate that would accept h2 if the client offered it by
  // ALPN.
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(200, {}, "secure"); },
                         {.tls = true, .offerH2 = true});
  // Default options verify the certificate, so the self-signed one is rejected.
  Outcome verified = exchange(makeRequest(server.url("/")));
  ASSERT_FALSE(verified.head.ok());
  EXPECT_THAT(verified.head.error().message,
              HasSubstr("tls: failed to verify certificate: self-signed certificate"));

  ClientOptions skip;
  skip.skipVerify = true;
  Outcome insecure = exchange(makeRequest(server.url("/")), skip);
  ASSERT_TRUE(insecure.head.ok()) << insecure.head.error().message;
  EXPECT_EQ(*insecure.body, "secure");
  // The exchange stays HTTP/1.1 even though the server offers h2.
  EXPECT_EQ(insecure.head->proto, "HTTP/1.1");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].alpn, "");  // HTTP/2 was not offered, though the server would take it
}

TEST(HTTP1Client, UsesTheEnvironmentProxyOnlyWhenAsked) {
  HTTP1TestServer proxy([](const ReceivedRequest&) { return reply(200, {}, "via proxy"); });
  HTTP1TestServer target([](const ReceivedRequest&) { return reply(200, {}, "direct"); });
  // HTTP_PROXY is set before all three exchanges and read by the client from the environment.
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  // Without useEnvironmentProxy the variable is ignored and the target is reached directly.
  Outcome a = exchange(makeRequest(target.url("/x")));

  ClientOptions proxied;
  proxied.useEnvironmentProxy = true;
  // A documentation-only address: the answer proves the proxy was used, and
  // nothing leaves loopback because the proxy answers.
  Outcome b = exchange(makeRequest("http://192.0.2.1:8080/y?z=1"), proxied);
  // Even with the proxy enabled, a loopback destination is reached directly.
  Outcome c = exchange(makeRequest(target.url("/loopback")), proxied);
  // Unset before any ASSERT can return early, so later tests do not inherit the proxy.
  unsetenv("HTTP_PROXY");

  ASSERT_TRUE(a.head.ok());
  EXPECT_EQ(*a.body, "direct");
  ASSERT_TRUE(b.head.ok()) << b.head.error().message;
  EXPECT_EQ(*b.body, "via proxy");
  ASSERT_TRUE(c.head.ok());
  EXPECT_EQ(*c.body, "direct");
  auto viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  // Through a plain HTTP proxy the request line carries the absolute URL, query included, instead
  // of a path.
  EXPECT_EQ(viaProxy[0].target, "http://192.0.2.1:8080/y?z=1");
  EXPECT_EQ(viaProxy[0].header("Host"), "192.0.2.1:8080");
  // The direct exchange and the loopback bypass are the two requests the target saw.
  EXPECT_EQ(target.requests().size(), 2u);
}

// A CONNECT proxy that records what it was asked for and tunnels every request
// to one fixed loopback port, whatever host the request names.
class TunnelProxy {
 public:
  // Binds to port 0 so the system picks a free loopback port, which port() can report as soon as
  // the constructor returns. Accepting starts on the context before the thread that runs it.
  explicit TunnelProxy(uint16_t targetPort) : targetPort_(targetPort) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context makes run() return so the join completes, even while tunnels are still
  // open.
  ~TunnelProxy() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // first_ is written on the proxy's thread and read on the test's thread, hence the lock.
  std::string firstRequest() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // A completion token that hands back the error code in a tuple instead of throwing, so each
  // coroutine ends by checking it.
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  // Copies bytes one way until a read or write fails. It then shuts down only the sending side of
  // the destination, so the far end sees end of stream while the opposite direction keeps flowing.
  // The shared pointers keep both sockets alive while either pump runs.
  boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Handles one proxy connection. It reads the request head, records the first one seen, connects
  // to the fixed target whatever host was asked for, confirms with 200 and then relays in both
  // directions.
  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string head;
    // async_read_until may read past the blank line. n counts up to and including the delimiter,
    // so substr(0, n) keeps just the request head.
    auto [ec, n] = co_await boost::asio::async_read_until(*client, boost::asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      // Only the first connection's head is kept, and later ones leave it alone.
      if (first_.empty()) first_ = head.substr(0, n);
    }
    auto upstream = std::make_shared<tcp::socket>(io_);
    // The connection goes to targetPort_ whatever host the CONNECT line named.
    auto [cec] = co_await upstream->async_connect({boost::asio::ip::make_address("127.0.0.1"), targetPort_}, kTuple);
    if (cec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await boost::asio::async_write(*client, boost::asio::buffer(ok), kTuple);
    if (wec) co_return;
    // Client-to-target runs detached while this coroutine carries target-to-client, so serve ends
    // when the target stops sending.
    boost::asio::co_spawn(io_, pump(client, upstream), boost::asio::detached);
    co_await pump(upstream, client);
  }

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      // The loop ends on the first accept error, such as when the context stops.
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), boost::asio::detached);
    }
  }

  uint16_t targetPort_;
  boost::asio::io_context io_;
  // Declared after io_, which it needs at construction, so the member order must stay.
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Guards first_ between the proxy thread and the test thread.
  mutable std::mutex mu_;
  std::string first_;
};

TEST(HTTP1Client, TunnelsHTTPSThroughTheEnvironmentProxy) {
  HTTP1TestServer target([](const ReceivedRequest&) { return reply(200, {}, "secret over tls"); }, {.tls = true});
  TunnelProxy proxy(target.port());
  // The user info in the proxy URL must become credentials on the CONNECT request.
  setenv("HTTPS_PROXY", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ClientOptions opts;
  opts.useEnvironmentProxy = true;
  // This existing comment explains skipVerify; the URL's host is not loopback, yet the tunnel
  // reaches the local target.
  opts.skipVerify = true;  // the certificate names localhost, the URL an address
  Outcome out = exchange(makeRequest("https://192.0.2.1:8443/files/x"), opts);
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(out.head.ok()) << out.head.error().message;
  EXPECT_EQ(*out.body, "secret over tls");
  // CONNECT names the URL's host and port, not the proxy's.
  EXPECT_THAT(proxy.firstRequest(), HasSubstr("CONNECT 192.0.2.1:8443 HTTP/1.1\r\n"));
  // Proxy-Authorization goes on the CONNECT request, built from the user info in HTTPS_PROXY.
  EXPECT_THAT(proxy.firstRequest(), HasSubstr("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"));
  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/files/x");
  // Inside the tunnel, Host is still the URL's authority.
  EXPECT_EQ(got[0].header("Host"), "192.0.2.1:8443");
  EXPECT_EQ(got[0].header("Proxy-Authorization"), "");  // credentials go to the proxy only
}

// A body of many reads arrives whole and in order whatever frames it, and one cut
// short is an error, never a shorter body.
TEST(HTTP1Client, ReadsLargeBodiesWholeInEveryFraming) {
  // 300000 bytes takes many reads in every framing below.
  std::string body(300000, '\0');
  // (i * 7) % 26 steps through all 26 letters because 7 and 26 share no factor, so a lost,
  // repeated or reordered run of bytes changes the content.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Gives four 70000-byte chunks, size line "11170", and a last one of 20000, size line "4e20",
  // ending with the zero chunk below.
  for (size_t at = 0; at < body.size(); at += 70000) {
    const std::string piece = body.substr(at, 70000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* error;  // "" when the whole body must arrive
  };
  // Framings in turn: declared length, chunked, no length with the body ending at close, and a
  // declared 400000 with only 300000 sent.
  const Case cases[] = {
      {"content-length", reply(200, {}, body), ""},
      {"chunked", {chunked}, ""},
      {"until the connection ends", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false, true}, ""},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + body, false, true}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    HTTP1TestServer server([&](const ReceivedRequest&) { return c.reply; });
    Outcome out = exchange(makeRequest(server.url("/")));
    ASSERT_TRUE(out.head.ok()) << c.name << ": " << out.head.error().message;
    // An empty error string means the whole body must arrive.
    if (*c.error) {
      ASSERT_FALSE(out.body.ok()) << c.name;
      EXPECT_THAT(out.body.error().message, HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(out.body.ok()) << c.name << ": " << out.body.error().message;
    // Compared with == so a mismatch prints the received size rather than 300000 bytes of body.
    EXPECT_TRUE(*out.body == body) << c.name << ": " << out.body->size() << " bytes";
  }
}

TEST(HTTP1Client, StopsAtTheBodyLimitAndOnCancel) {
  // 5000 bytes against a 4096-byte limit must be an error, not a truncated body.
  HTTP1TestServer server([](const ReceivedRequest&) { return reply(200, {}, std::string(5000, 'b')); });
  auto limited = runAsync([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::string> {
    auto client = makeHTTP1Client(ex, {});
    auto head = co_await client->send(makeRequest(server.url("/")));
    if (!head) co_return head.error().message;
    // readAll fails with the limit in its message instead of returning the first 4096 bytes.
    auto body = co_await client->readAll(4096);
    co_return body ? std::string("read") : body.error().message;
  });
  EXPECT_EQ(limited, "response body exceeds the limit of 4096 bytes");

  HTTP1TestServer silent([](const ReceivedRequest&) { return ScriptedReply{"", true}; });
  auto canceled = runAsync([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::string> {
    auto client = makeHTTP1Client(ex, {});
    // After 100ms, while send is still waiting on a server that never answers, the timer cancels
    // the client.
    boost::asio::steady_timer t(ex, 100ms);
    t.async_wait([&](auto) { client->cancel(); });
    auto head = co_await client->send(makeRequest(silent.url("/")));
    co_return head ? std::string("answered") : head.error().message;
  });
  // Cancellation ends the pending send with "context canceled" instead of letting it wait.
  EXPECT_THAT(canceled, HasSubstr("context canceled"));
}

}  // namespace
}  // namespace corvane::net
