// The development gateway end to end with the real agent: clients on the
// gateway's doors, the in-process agent, and in-process targets, all on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <random>

#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/gateway_runner.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/raw_http.hpp"
#include "fixtures/tcp_target.hpp"
#include "fixtures/tls_test_cert.hpp"
#include "fixtures/ws_target.hpp"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fixed seed 42 gives the same bytes on every run, so a failure repeats exactly; each char
// keeps only the low byte of a 32-bit generator output.
std::string randomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, 0);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A blocking loopback client socket whose reads and writes give up after a while.
tcp::socket connectTo(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // Ten seconds and zero microseconds, set as both the receive and the send timeout of the
  // connected socket.
  timeval limit{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return s;
}

// Runs a command to its end (killed after `limit`); its exit status and output.
std::pair<int, std::string> runCommand(std::vector<std::string> argv, std::chrono::seconds limit) {
  // The pipe carries the child's stdout and stderr back to this process; out[0] is read here and
  // out[1] is handed to the child.
  int out[2];
  if (::pipe(out) != 0) return {-1, "pipe failed"};
  std::vector<char*> args;
  // args points into argv's own strings; argv is taken by value, so they stay alive until
  // posix_spawn has run.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path, as "/usr/bin/python3" is in
  // the caller; the child inherits this process's environment.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's copy of the write end is closed before reading; otherwise read would never return
  // 0, because this process would still hold a writer.
  std::string output;
  bool ended = false;  // the command closed its output: it is exiting
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop runs only when the spawn succeeded; each poll waits for at most the time left before
  // the deadline.
  for (char buf[4096]; rc == 0;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Running out of time, or a poll error, leaves ended false, so the child is treated as
    // possibly still running.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // A read of 0 means every writer has closed the pipe, the usual sign that the child is
    // exiting; a read error ends collection the same way.
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The read end is already closed, so a failed spawn returns without leaking either descriptor.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  // When output ended, the call blocks until the child is reaped. Otherwise WNOHANG returns 0
  // while the child still runs, and the child is then killed and reaped so no zombie is left. A
  // child that exited before the deadline check still has its real status returned.
  if (::waitpid(pid, &status, ended ? 0 : WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {-1, output + "(killed after the time limit)"};
  }
  // A child ended by a signal reports -1 rather than an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

struct Reply {
  unsigned status = 0;
  // Merged into one field set, so `values` can read a trailer such as X-Checksum the same way as a
  // header.
  http::fields fields;  // trailers included
  std::string body;
  // Whether the response arrived with chunked transfer coding, so a test can check that it
  // survived the relay.
  bool chunked = false;
};

// HTTP/1.1 exchanges on one keep-alive connection.
class HTTPClient {
 public:
  // socket_ is built from io_ in the initialiser list, which works only because io_ is declared
  // first and so is constructed first.
  explicit HTTPClient(uint16_t port) : socket_(connectTo(io_, port)) {}

  Reply exchange(http::request<http::string_body> req) {
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    // Sets Content-Length from the body, so a mebibyte POST is sent with an exact length.
    req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default cap on body size, so a large echoed body never fails the read.
    parser.body_limit(boost::none);
    // buffer_ is a member, so bytes read beyond one response stay for the next exchange on the
    // same connection.
    http::read(socket_, buffer_, parser);
    Reply r;
    r.status = parser.get().result_int();
    r.fields = parser.get().base();
    r.body = parser.get().body();
    r.chunked = parser.chunked();
    return r;
  }
  Reply get(const std::string& target) { return exchange({http::verb::get, target, 11}); }

 private:
  // Must stay declared before socket_, because members are initialised in declaration order.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::vector<std::string> values(const http::fields& fields, std::string_view name) {
  std::vector<std::string> out;
  // equal_range yields every field with that name in arrival order. Repeated headers such as two
  // Set-Cookie lines come back in sequence, and an absent name gives an empty vector.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) out.emplace_back(it->value());
  return out;
}

// Values are pasted into the JSON without escaping, so the URL and the token must not contain
// quotes or backslashes.
std::string agentConfig(const GatewayRunner& gateway, const std::string& target, const std::string& token) {
  return R"({"gateway_ws_url":")" + gateway.agentURL() + R"(","tunnel_token":")" + token + R"(","target_url":")" +
         target + R"("})";
}

TEST(GatewayAuth, WrongTokenIsRefusedRightTokenServesAndNeitherIsLogged) {
  LogCapture logs;
  GatewayRunner gateway;
  HTTP1TestServer target([](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, "served")}; });

  // Before any agent has connected, the HTTP door still answers, with a 502 that names the reason.
  Reply before = HTTPClient(gateway.httpPort()).get("/");
  EXPECT_EQ(before.status, 502u);
  EXPECT_EQ(before.body, "bad gateway: no agent connected\n");

  {
    // The impostor lives only in this block. Its destruction ends its attempt before the real
    // agent connects, and the 502 shows that a rejected agent serves nothing.
    InProcessAgent impostor(agentConfig(gateway, target.url(), "not-the-token"));
    ASSERT_TRUE(logs.waitFor("connection ended: auth rejected"));
    EXPECT_TRUE(logs.waitFor("wrong tunnel token"));
    EXPECT_EQ(HTTPClient(gateway.httpPort()).get("/").status, 502u);
  }

  // "secret-token" is the token this gateway accepts, as the 200 below shows.
  InProcessAgent agent(agentConfig(gateway, target.url(), "secret-token"));
  ASSERT_TRUE(gateway.waitForAgent());
  Reply served = HTTPClient(gateway.httpPort()).get("/x");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, "served");

  // Every captured line, including those from the rejected attempt, is checked for both tokens.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("secret-token")));
    EXPECT_THAT(line, Not(HasSubstr("not-the-token")));
  }
}

TEST(GatewayAuth, AgentEndpointAnswersWhatIsNotAnUpgradeWithWhy) {
  GatewayRunner gateway;
  const std::string upgrade = "Host: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    int status;
    std::string says;
  };
  // Each case changes one thing from a valid upgrade: the path, a missing Upgrade, a missing key,
  // or a wrong version. The last case is the complete handshake and expects 101 with the accept
  // value derived from that key.
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n", 404, "agents connect to /"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 426, "this endpoint speaks WebSocket only"},
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 400, "bad Sec-WebSocket-Key"},
      {"GET / HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426, "Sec-WebSocket-Version: 13"},
      {"GET / HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n", 101,
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh connection with a two-second limit, so one refused handshake cannot
    // affect the next.
    RawReply reply = rawExchange(gateway.agentPort(), c.request, 2s);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_THAT(reply.raw, HasSubstr(c.says)) << c.request;
  }
}

// One agent connected to a gateway; targets per test.
class GatewayDoors : public ::testing::Test {
 protected:
  void TearDown() override {
    // The captured log is printed only when the test failed.
    if (HasFailure())
      for (const auto& line : logs_.lines()) std::cerr << "log: " << line << "\n";
  }
  void connectAgent(const std::string& target) {
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_->agentURL(), target));
    ASSERT_TRUE(gateway_->waitForAgent());
  }
  // Replaces the default gateway; it must run before connectAgent, which takes its URL from
  // gateway_.
  void startGateway(gateway::Options options) { gateway_ = std::make_unique<GatewayRunner>(std::move(options)); }

  LogCapture logs_;
  // Declared before agent_, and members are destroyed in reverse order, so the agent always goes
  // first.
  std::unique_ptr<GatewayRunner> gateway_ = std::make_unique<GatewayRunner>();
  std::unique_ptr<InProcessAgent> agent_;  // destroyed before the gateway
};

TEST_F(GatewayDoors, HTTPRequestsTravelWholeBothWays) {
  HTTP1TestServer target([](const ReceivedRequest& req) {
    // "/trailers" answers with chunked coding and a trailer; every other path echoes the body with
    // two Set-Cookie headers and a hop-by-hop Connection: close.
    if (req.target == "/trailers")
      return ScriptedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                           "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"};
    return ScriptedReply{rawResponse(201, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Connection", "close"}},
                                     "got:" + req.body)};
  });
  connectAgent(target.url());
  const std::string big = randomBytes(1 << 20);

  HTTPClient client(gateway_->httpPort());
  http::request<http::string_body> post{http::verb::post, "/echo?x=1", 11};
  post.insert("X-Multi", "a");
  post.insert("X-Multi", "b");
  post.body() = big;
  Reply echoed = client.exchange(post);
  EXPECT_EQ(echoed.status, 201u);
  EXPECT_THAT(values(echoed.fields, "Set-Cookie"), ElementsAre("a=1", "b=2"));
  // EXPECT_TRUE prints only the size on failure, where EXPECT_EQ would print both mebibyte
  // strings.
  EXPECT_TRUE(echoed.body == "got:" + big) << "body of " << echoed.body.size() << " bytes differs";
  // The target's Connection: close must not reach the client; the second request below also
  // depends on the client connection staying open.
  EXPECT_EQ(echoed.fields.count(http::field::connection), 0u) << "the target's hop-by-hop header leaked";

  const auto requests = target.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_TRUE(seen.body == big);
  EXPECT_THAT(seen.headerValues("X-Multi"), ElementsAre("a", "b"));
  EXPECT_EQ(seen.header("X-Forwarded-Host"), "127.0.0.1");

  // The earlier reply carried Connection: close from the target, yet this request reuses the same
  // client socket.
  Reply withTrailers = client.get("/trailers");  // same keep-alive connection
  EXPECT_EQ(withTrailers.status, 200u);
  EXPECT_EQ(withTrailers.body, "hello");
  // The trailer is checked as well as the coding: trailers must survive the relay, not just the
  // body.
  EXPECT_TRUE(withTrailers.chunked);
  EXPECT_THAT(values(withTrailers.fields, "X-Checksum"), ElementsAre("abc"));
}

// A client that waits for "100 Continue" gets it before it sends the body, then the answer.
TEST_F(GatewayDoors, ExpectContinueIsAnsweredBeforeTheBody) {
  HTTP1TestServer target(
      [](const ReceivedRequest& req) { return ScriptedReply{rawResponse(201, {}, "got:" + req.body)}; });
  connectAgent(target.url());
  asio::io_context io;
  tcp::socket s = connectTo(io, gateway_->httpPort());
  // The headers announce a 5-byte body but the body is withheld, so the 100 Continue must come
  // from the gateway before any body exists.
  asio::write(s, asio::buffer(std::string_view(
                     "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  std::string interim;
  asio::read_until(s, asio::dynamic_buffer(interim), "\r\n\r\n");
  // An exact match also proves nothing else arrived before the interim response.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string_view("hello")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // The final response is read only after the five body bytes are written, giving "got:" followed
  // by them.
  http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res.body(), "got:hello");
}

// A client names a path on the target, never another host: only origin form passes.
TEST_F(GatewayDoors, RequestTargetsThatAreNotPathsAre400) {
  HTTP1TestServer target([](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, "target")}; });
  HTTP1TestServer secret([](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, "secret")}; });
  connectAgent(target.url());
  const std::string hostPort = "127.0.0.1:" + std::to_string(secret.port());
  // std::string("*") keeps every element a std::string, so the braced list deduces one type. The
  // four forms are userinfo-prefixed, absolute, authority, and asterisk; each uses its own
  // connection.
  for (std::string requestTarget : {"@" + hostPort + "/secret", "http://" + hostPort + "/secret", hostPort, std::string("*")}) {
    asio::io_context io;
    tcp::socket s = connectTo(io, gateway_->httpPort());
    asio::write(s, asio::buffer("GET " + requestTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buffer, res, ec);
    ASSERT_FALSE(ec) << requestTarget << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 400u) << requestTarget;
    EXPECT_THAT(res.body(), HasSubstr("request-target")) << requestTarget;
  }
  // The secret server is never contacted and the real target gets none of the rejected requests.
  EXPECT_EQ(secret.connections(), 0u);
  EXPECT_TRUE(target.requests().empty());
  // "/@host:port/x" is still origin form: it starts with a slash, so it reaches the configured
  // target as an ordinary path.
  EXPECT_EQ(HTTPClient(gateway_->httpPort()).get("/@" + hostPort + "/x").body, "target");
}

TEST_F(GatewayDoors, AgentErrorIs502WithItsCodeOnly) {
  // The agent's target points where nothing listens, so every request fails inside the agent.
  connectAgent("http://127.0.0.1:1");  // nothing listens there
  Reply r = HTTPClient(gateway_->httpPort()).get("/");
  EXPECT_EQ(r.status, 502u);
  // The body carries only the agent's error code, with no further detail.
  EXPECT_EQ(r.body, "bad gateway: TARGET_UNREACHABLE\n");
  EXPECT_TRUE(logs_.waitFor("agent error TARGET_UNREACHABLE"));
}

TEST_F(GatewayDoors, WebSocketSessionRelaysBothWaysInOrderAndCloses) {
  WSTargetServer target;
  connectAgent(target.url());

  asio::io_context io;
  websocket::stream<tcp::socket> ws(connectTo(io, gateway_->httpPort()));
  // The path and query given in the handshake must reach the target unchanged, as requestTarget
  // shows.
  ws.handshake("127.0.0.1", "/chat?room=1");
  auto conn = target.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->requestTarget(), "/chat?room=1");

  const std::string big = randomBytes(100'000);
  // Even indices send short text messages and odd indices send 100000 random bytes as binary;
  // ws.text sets the type of the next write.
  for (int i = 0; i < 20; ++i) {
    ws.text(i % 2 == 0);
    ws.write(asio::buffer(i % 2 == 0 ? "message " + std::to_string(i) : big));
  }
  // The twenty messages read back must match the ones sent, position by position, in both content
  // and type.
  for (int i = 0; i < 20; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    std::string got = beast::buffers_to_string(buffer.data());
    EXPECT_EQ(ws.got_text(), i % 2 == 0) << i;
    EXPECT_TRUE(got == (i % 2 == 0 ? "message " + std::to_string(i) : big)) << "message " << i << " differs";
  }

  ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
  // At most 21 events are read: room for the twenty message events plus the close. Non-close
  // events are skipped, and finding the close ends the test early.
  for (int i = 0; i < 21; ++i) {
    auto event = conn->next();
    ASSERT_TRUE(event);
    if (event->kind != WSTargetEvent::Kind::close) continue;
    EXPECT_EQ(event->closeCode, 1000);
    EXPECT_EQ(event->closeReason, "bye");
    return;
  }
  ADD_FAILURE() << "the target saw no close frame";
}

TEST_F(GatewayDoors, WebSocketRefusedByTheTargetIs502) {
  // The target refuses the upgrade with 403; the client must see the gateway's 502 instead, along
  // with the agent's error code.
  WSTargetServer target({.rejectStatus = 403});
  connectAgent(target.url());
  asio::io_context io;
  websocket::stream<tcp::socket> ws(connectTo(io, gateway_->httpPort()));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, "127.0.0.1", "/", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(res.body(), "bad gateway: TARGET_WS_BAD_HANDSHAKE\n");
}

// A mebibyte both ways at once through the TCP door, then the end of the client's stream.
void echoThroughTheTCPDoor(TCPTargetServer& echo, uint16_t door) {
  asio::io_context io;
  tcp::socket client = connectTo(io, door);
  const std::string sent = randomBytes(1 << 20);
  // Writing on a separate thread while this thread reads keeps the echo flowing. Writing the whole
  // mebibyte first could block once the echoed bytes filled both directions' buffers.
  auto writer = std::async(std::launch::async, [&] { asio::write(client, asio::buffer(sent)); });
  std::string received(sent.size(), 0);
  boost::system::error_code ec;
  // asio::read with a sized buffer returns only when all 1 << 20 bytes have arrived, or on an
  // error.
  asio::read(client, asio::buffer(received), ec);
  writer.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(received == sent) << "the echo differs from what was sent";

  auto conn = echo.accept();
  ASSERT_TRUE(conn);
  // Half-closing only the send side must reach the target as end of stream, while the session
  // still exists.
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(conn->waitForEnd(10s));
  EXPECT_EQ(conn->endReason(), "eof");
}

TEST_F(GatewayDoors, TCPSessionEchoesAMebibyteInOrderAndEndsTheTargetStream) {
  TCPTargetServer echo;
  auto options = GatewayRunner::testOptions();
  options.tcpTarget = echo.url();
  startGateway(options);
  // Port 1 has no listener, so the agent's HTTP target is never used; only the TCP door carries
  // traffic.
  connectAgent("http://127.0.0.1:1");
  echoThroughTheTCPDoor(echo, gateway_->tcpPort());
}

TEST_F(GatewayDoors, ControlConnectionOverTLSCarriesTheSameSessions) {
  TCPTargetServer echo;
  auto options = GatewayRunner::testOptions();
  options.tcpTarget = echo.url();
  options.tlsCertFile = testCertificate().certFile;
  options.tlsKeyFile = testCertificate().keyFile;
  startGateway(options);
  ASSERT_THAT(gateway_->agentURL(), StartsWith("wss://"));
  // The agent verifies the gateway: a child process that trusts the test certificate.
  TempDir dir;
  dir.write("config.json", configJSON(gateway_->agentURL()));
  // The variable is present while the agent process is constructed and removed right after, so the
  // rest of this test process runs without it.
  setenv("SSL_CERT_FILE", testCertificate().certFile.c_str(), 1);
  AgentProcess agent(CORVANE_BINARY, {"run"}, dir.path());
  unsetenv("SSL_CERT_FILE");
  // The child's output is printed if the agent never connects.
  ASSERT_TRUE(gateway_->waitForAgent()) << agent.output();
  echoThroughTheTCPDoor(echo, gateway_->tcpPort());
}

TEST_F(GatewayDoors, ClientThatStopsReadingLosesItsSessionNotTheOthers) {
  TCPTargetServer talker({.mode = TCPTargetOptions::Mode::collect});
  HTTP1TestServer web([](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, "still served")}; });
  auto options = GatewayRunner::testOptions();
  options.tcpTarget = talker.url();
  // The per-session queue limit is 256 KiB.
  options.sessionQueueBytes = 256 * 1024;
  startGateway(options);
  connectAgent(web.url());

  asio::io_context io;
  // The target connection exists only once this client connects, which is why talker.accept comes
  // after it.
  tcp::socket sleeper = connectTo(io, gateway_->tcpPort());  // never reads until the end
  auto conn = talker.accept();
  ASSERT_TRUE(conn);
  // 64u << 20 is 67,108,864 bytes, 256 times the 256 KiB queue, so a client that never reads is
  // sure to fall far behind.
  const size_t flood = 64u << 20;
  auto flooding = std::async(std::launch::async, [&] { conn->send(std::string(flood, 'x')); });
  // The slow session must be closed because of its backlog; the HTTP request below shows the other
  // sessions keep working.
  ASSERT_TRUE(logs_.waitFor("bytes behind; closing the session", 30s));

  Reply r = HTTPClient(gateway_->httpPort()).get("/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "still served");

  // Closing the session must also end the agent's connection to the target; flooding.get then
  // returns once the send finishes or fails.
  EXPECT_TRUE(conn->waitForEnd(10s)) << "the agent kept the target connection of the closed session";
  flooding.get();
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  boost::system::error_code ec;
  while (!ec) got += sleeper.read_some(asio::buffer(buf), ec);
  // Draining the sleeper until its connection ends must yield fewer bytes than were flooded,
  // because the session was cut before everything was delivered.
  EXPECT_LT(got, flood);
}

TEST_F(GatewayDoors, GRPCCallsThroughTheH2CDoor) {
  if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  ExternalServer grpcServer(pythonServer("grpc_test_server.py"));
  auto options = GatewayRunner::testOptions();
  // Port 0 lets the operating system pick a free port; grpcPort reports the one chosen.
  options.grpcAddr = "127.0.0.1:0";
  options.grpcTarget = "http://127.0.0.1:" + std::to_string(grpcServer.port());
  startGateway(options);
  connectAgent("http://127.0.0.1:1");

  // Unary with trailers, 1 MiB each way, a bidirectional stream in order, a trailers-only failure.
  auto [status, output] = runCommand(
      {"/usr/bin/python3", CORVANE_TEST_DATA "/grpc_door_client.py", std::to_string(gateway_->grpcPort())}, 60s);
  // The client script's combined output is printed when it exits non-zero, times out, or fails to
  // start.
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace corvane::testing
