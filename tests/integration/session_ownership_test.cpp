// A session belongs to the control connection that opened it: an open whose dial
// finishes after that connection ended is closed at once and never registered, and
// nothing of it reaches a later connection; a forwarded request's answer still goes
// out on whichever connection is current.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "agent/agent.hpp"
#include "common/unique_fd.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gateway_inbox.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/tcp_target.hpp"
#include "fixtures/ws_target.hpp"
#include "protocol/base64.hpp"

namespace corvane::testing {
namespace {

using Mode = TCPTargetOptions::Mode;

// Everything the target received, once it holds `marker` (or the time ran out).
std::string waitForText(TCPTargetConnection& conn, std::string_view marker) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    got = conn.waitForBytes(got.size() + 1, 100ms);
  return got;
}

// The 101 answer a WebSocket server gives to `request`.
std::string upgradeAnswer(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  size_t at = request.find(name);
  std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         protocol::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
         "\r\n\r\n";
}

// The close code of the first (masked, client) close frame in `bytes`, or -1.
int clientCloseCode(std::string_view bytes) {
  if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 0x88) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if ((b[1] & 0x7f) < 2) return -1;
  return ((b[6] ^ b[2]) << 8) | (b[7] ^ b[3]);
}

class SessionOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url()));
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  // Drops the control connection and waits until its cleanup has run.
  void endConnection() {
    gateway_.drop();
    ASSERT_TRUE(logs_.waitFor("connection ended: "));
  }

  // Nothing about `id` on the next connection, within a while after its auth.
  void expectNothingLaterAbout(const std::string& id) {
    ASSERT_TRUE(gateway_.waitForConnections(2, 5s));
    auto message = inbox_.next(id, 500ms);
    EXPECT_FALSE(message) << message->payload;
  }

  LogCapture logs_;
  FakeGateway gateway_;
  GatewayInbox inbox_{gateway_};
  std::unique_ptr<InProcessAgent> agent_;
};

TEST_F(SessionOwnership, WebSocketOpenedAfterItsConnectionEndedIsClosedNormally) {
  TCPTargetServer target({.mode = Mode::collect});  // answers the upgrade when the test says so
  protocol::WSOpen open;
  open.request_id = "late-ws";
  open.target_url = target.url("ws") + "/";
  gateway_.sendText(protocol::encode(open));
  auto conn = target.accept();
  ASSERT_TRUE(conn);
  std::string request = waitForText(*conn, "\r\n\r\n");
  ASSERT_NE(request.find("Sec-WebSocket-Key: "), std::string::npos);

  endConnection();
  conn->send(upgradeAnswer(request));  // the dial finishes now

  ASSERT_TRUE(conn->waitForEnd(5s)) << "the late session was kept open";
  EXPECT_EQ(clientCloseCode(std::string_view(conn->waitForBytes(0, 0ms)).substr(request.size())), 1000);
  EXPECT_EQ(agent_->agent().wsSessions().size(), 0u);
  expectNothingLaterAbout("late-ws");
}

TEST_F(SessionOwnership, TCPOpenedAfterItsConnectionEndedIsClosedNormally) {
  // A listener whose queue is full: the agent's connect waits for a SYN retry
  // (about a second) and completes only once the test makes room.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  protocol::TCPOpen open;
  open.request_id = "late-tcp";
  open.target_url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  gateway_.sendText(protocol::encode(open));
  endConnection();
  UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));  // makes room
  ASSERT_TRUE(first.valid());

  timeval limit{5, 0};
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  UniqueFd agentSide(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));  // the agent's retry
  ASSERT_TRUE(agentSide.valid());
  ::setsockopt(agentSide.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(::read(agentSide.get(), &byte, 1), 0) << "the late session was kept open";
  EXPECT_EQ(agent_->agent().tcpSessions().size(), 0u);
  expectNothingLaterAbout("late-tcp");
}

// An open that reuses a request id replaces the session under it, and the one it
// replaced stays open: the end of the control connection still closes both.
TEST_F(SessionOwnership, SessionsReplacedUnderAReusedIdEndWithTheirConnection) {
  TCPTargetServer tcpTarget({.mode = Mode::collect});
  WSTargetServer wsTarget(WSTargetOptions{.echo = false});
  std::vector<std::shared_ptr<TCPTargetConnection>> tcpConnections;
  std::vector<std::shared_ptr<WSTargetConnection>> wsConnections;
  for (int i = 0; i < 2; ++i) {
    protocol::TCPOpen tcp;
    tcp.request_id = "dup-tcp";
    tcp.target_url = tcpTarget.url();
    gateway_.sendText(protocol::encode(tcp));
    auto tcpOpened = inbox_.next("dup-tcp");
    ASSERT_TRUE(tcpOpened && tcpOpened->type == "tcp_open_ok");
    protocol::WSOpen ws;
    ws.request_id = "dup-ws";
    ws.target_url = wsTarget.url("ws") + "/";
    gateway_.sendText(protocol::encode(ws));
    auto wsOpened = inbox_.next("dup-ws");
    ASSERT_TRUE(wsOpened && wsOpened->type == "ws_open_ok");
    tcpConnections.push_back(tcpTarget.accept());
    wsConnections.push_back(wsTarget.accept());
  }

  endConnection();
  for (auto& conn : tcpConnections) {
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->waitForEnd(5s)) << "a TCP session was kept open";
  }
  for (auto& conn : wsConnections) {
    ASSERT_TRUE(conn);
    auto end = conn->next(5s);
    ASSERT_TRUE(end) << "a WebSocket session was kept open";
    EXPECT_EQ(end->kind, WSTargetEvent::Kind::close);
    EXPECT_EQ(end->closeCode, 1011);
  }
}

TEST_F(SessionOwnership, AnswersToRequestsGoOutOnTheCurrentConnection) {
  std::promise<void> release;
  auto released = release.get_future().share();
  HTTP1TestServer target([released](const ReceivedRequest&) {
    released.wait_for(10s);
    return ScriptedReply{rawResponse(200, {}, "late answer")};
  });
  protocol::HTTPRequest request;
  request.request_id = "r1";
  request.method = "GET";
  request.target_url = target.url();
  request.path = "/";
  gateway_.sendText(protocol::encode(request));
  ASSERT_TRUE(eventually([&] { return target.requests().size() == 1; }));

  endConnection();
  ASSERT_TRUE(gateway_.waitForConnections(2, 5s));
  ASSERT_TRUE(gateway_.nextOfType("auth"));
  release.set_value();
  auto answer = gateway_.nextOfType("http_response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->connection, 2);
}

}  // namespace
}  // namespace corvane::testing
