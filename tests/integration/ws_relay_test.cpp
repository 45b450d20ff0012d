// WebSocket sessions end to end: fake gateway -> agent -> real WebSocket targets
// (an in-process Beast server and python3-websockets), over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gateway_inbox.hpp"
#include "fixtures/python_ws_peer.hpp"
#include "fixtures/tcp_target.hpp"
#include "fixtures/ws_target.hpp"
#include "protocol/base64.hpp"
#include "support/patterned_bytes.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = WSTargetEvent::Kind;

// Binds an acceptor to port 0 so the system picks a free loopback port, and reads that port back.
// The acceptor closes when the function returns, so the port has no listener at that moment.
// UnreachableTargets relies on this to get a refused connection.
uint16_t unusedLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when this returns
}

// Member order matters: gateway_ is declared before inbox_, which is built from it, so the gateway
// exists first. agent_ is declared last, so it is destroyed first, before the gateway and target
// it talks to. logs_ collects the agent's log lines, which the tests wait on with waitFor.
class WSRelay : public ::testing::Test {
 protected:
  // The agent is built with debug on because several tests wait for "[debug]" log lines. Its
  // config points it at this fixture's gateway and target.
  void SetUp() override {
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url(), target_.url()), /*debug=*/true);
    // Nothing may be sent before the agent has authenticated. A fatal failure here stops the test
    // body from running.
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  // Builds a WSOpen with the caller's path, headers, host and scheme, and sends it as a text
  // message. An empty host or scheme is passed on as empty; HandshakeHeaderRules shows what the
  // agent derives from that.
  void open(const std::string& id, const std::string& targetURL, protocol::StringMap headers = {},
            const std::string& path = "/ws", const std::string& host = "", const std::string& scheme = "") {
    protocol::WSOpen m;
    m.request_id = id;
    m.target_url = targetURL;
    m.path = path;
    m.headers = std::move(headers);
    m.host = host;
    m.scheme = scheme;
    gateway_.sendText(protocol::encode(m));
  }

  // The payload goes base64-encoded, so binary and empty payloads survive the text message. The
  // opcode string is sent exactly as given, so tests can send values the agent does not know.
  void data(const std::string& id, const std::string& opcode, std::string_view bytes) {
    protocol::WSData m;
    m.request_id = id;
    m.opcode = opcode;
    m.data_base64 = protocol::base64::encode(bytes);
    gateway_.sendText(protocol::encode(m));
  }

  // A code of 0 is sent as is. GatewayCloseCodesReachTheTarget shows the agent treating 0 as "no
  // code".
  void close(const std::string& id, int64_t code, const std::string& message) {
    protocol::WSClose m;
    m.request_id = id;
    m.code = code;
    m.message = message;
    gateway_.sendText(protocol::encode(m));
  }

  // Opens a session to the in-process target and returns the target's side of it.
  std::shared_ptr<WSTargetConnection> openSession(const std::string& id) {
    open(id, target_.url());
    if (!inbox_.expect<protocol::WSOpenOK>(id, "ws_open_ok")) {
      ADD_FAILURE() << "no ws_open_ok for " << id << ": " << inbox_.lastUnexpected();
      return nullptr;
    }
    return target_.accept();
  }

  FakeGateway gateway_;
  LogCapture logs_;
  WSTargetServer target_;
  GatewayInbox inbox_{gateway_};
  std::unique_ptr<InProcessAgent> agent_;
};

// Each case gives the gateway's headers, host and scheme, and the headers the target must see.
// Header names come in lower case and must reach the target in canonical case.
TEST_F(WSRelay, HandshakeHeaderRules) {
  struct Case {
    protocol::StringMap headers;
    std::string host, scheme;
    std::map<std::string, std::string> want;  // "" as value: the header must be absent
  };
  const std::string targetHost = "127.0.0.1:" + std::to_string(target_.port());
  // Case one: the gateway's Connection and Sec-WebSocket-Key are replaced, and its origin is also
  // copied to X-Forwarded-Origin. The subprotocol list " chat, , superchat " is trimmed and loses
  // the empty entry. Cases two and three have no origin, so Origin is built from scheme and host:
  // "WSS" gives https, matched without regard to case, and "http" gives http. No
  // X-Forwarded-Origin is added. Case four has no host, so Host is the target's own address and
  // there is no Origin.
  const Case cases[] = {
      {{{"origin", "https://localhost:3000"},
        {"connection", "Upgrade"},
        {"Sec-WebSocket-Key", "gateway-key"},
        {"x-custom", "1"},
        {"sec-websocket-protocol", " chat, , superchat "}},
       "gw.example:8443",
       "https",
       {{"Origin", "https://localhost:3000"},
        {"X-Forwarded-Origin", "https://localhost:3000"},
        {"X-Custom", "1"},
        {"Host", "gw.example:8443"},
        {"X-Forwarded-Host", "gw.example:8443"},
        {"X-Forwarded-Proto", "https"},
        {"Sec-WebSocket-Protocol", "chat, superchat"}}},
      {{}, "localhost:3000", "WSS", {{"Origin", "https://localhost:3000"}, {"X-Forwarded-Origin", ""}}},
      {{}, "localhost:3000", "http", {{"Origin", "http://localhost:3000"}, {"X-Forwarded-Origin", ""}}},
      {{}, "", "http", {{"Host", targetHost}, {"X-Forwarded-Host", ""}, {"Origin", ""}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "hdr" + std::to_string(n++);
    // The target URL ends in "/" and the path starts with "/". The request target checked below
    // must still be exactly "/socket?x=1".
    open(id, target_.url() + "/", c.headers, "/socket?x=1", c.host, c.scheme);
    ASSERT_TRUE(inbox_.expect<protocol::WSOpenOK>(id, "ws_open_ok")) << inbox_.lastUnexpected();
    auto conn = target_.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->requestTarget(), "/socket?x=1");
    for (const auto& [name, value] : c.want) {
      // X-Forwarded-Host is excepted. For it, an expected "" is compared through
      // value_or("(absent)"), so it must be present with an empty value rather than absent.
      if (value.empty() && name != "X-Forwarded-Host") {
        EXPECT_EQ(conn->headerCount(name), 0u) << id << " " << name;
      } else {
        EXPECT_EQ(conn->header(name).value_or("(absent)"), value) << id << " " << name;
      }
    }
    // The client writes its own upgrade headers, once each.
    EXPECT_EQ(conn->headerCount("Sec-WebSocket-Key"), 1u);
    // The optional compares unequal when it holds the client's own key, so this passes only if the
    // gateway's key was dropped.
    EXPECT_NE(conn->header("Sec-WebSocket-Key"), "gateway-key");
    EXPECT_EQ(conn->headerCount("Connection"), 1u);
    EXPECT_EQ(conn->headerCount("Sec-WebSocket-Extensions"), 0u);  // no compression offered
  }
  // Only hdr0's log line is checked. It records host, origin, forwarded origin and the full target
  // URL with the path and query.
  EXPECT_TRUE(logs_.waitFor("[debug] ws_open headers request_id=hdr0 host=\"gw.example:8443\" "
                            "origin=\"https://localhost:3000\" forwarded_origin=\"https://localhost:3000\" target=ws://" +
                            targetHost + "/socket?x=1"));
}

// A subprotocol holding CR LF would inject a header line if written into the request. The open
// must fail before any connection is made.
TEST_F(WSRelay, SubprotocolsThatAreNotTokensAreRefused) {
  open("inj", target_.url(), {{"sec-websocket-protocol", "chat\r\nX-Injected: yes"}});
  auto error = inbox_.expect<protocol::ErrorMessage>("inj", "ws_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_BAD_HANDSHAKE");
  // The message shows the CR and LF escaped, not raw. status=0 in the log below means no HTTP
  // response was read.
  EXPECT_EQ(error->message, "bad handshake: subprotocol \"chat\\r\\nX-Injected: yes\" is not an HTTP token");
  EXPECT_TRUE(logs_.waitFor("ws_open dial failed request_id=inj target=" + target_.url("ws") +
                            "/ws code=TARGET_WS_BAD_HANDSHAKE status=0"));
  // Nothing reached the target; the next open with clean names goes through.
  ASSERT_TRUE(openSession("clean"));
  // The refused open left no entry in the session table, so the one session is "clean".
  EXPECT_EQ(agent_->agent().wsSessions().size(), 1u);
}

// The target's status and reason phrase both reach the gateway's message and the log. The session
// table empties only eventually, as removal is not immediate.
TEST_F(WSRelay, RefusedUpgradeReportsTheTargetsStatus) {
  WSTargetServer refusing({.rejectStatus = 403});
  open("r403", refusing.url());
  auto error = inbox_.expect<protocol::ErrorMessage>("r403", "ws_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_BAD_HANDSHAKE");
  EXPECT_EQ(error->message, "bad handshake: upstream status=403 (403 Forbidden)");
  EXPECT_TRUE(logs_.waitFor("ws_open dial failed request_id=r403 target=" + refusing.url("ws") +
                            "/ws code=TARGET_WS_BAD_HANDSHAKE status=403 status_text=\"403 Forbidden\" err="));
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 0; }));
}

// A 101 answer without Sec-WebSocket-Accept, after which the target stalls. Unlike the 403 above,
// it is reported as TARGET_WS_UNREACHABLE, with status=101 in the log.
TEST_F(WSRelay, AnUpgradeWithoutTheAcceptKeyIsABadHandshake) {
  TCPTargetServer target({.mode = TCPTargetOptions::Mode::stall,
                          .greeting = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n\r\n"});
  open("noaccept", target.url("ws"));
  auto error = inbox_.expect<protocol::ErrorMessage>("noaccept", "ws_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_UNREACHABLE");
  EXPECT_EQ(error->message, "websocket: bad handshake");
  EXPECT_TRUE(logs_.waitFor("ws_open dial failed request_id=noaccept target=" + target.url("ws") +
                            "/ws code=TARGET_WS_UNREACHABLE status=101"));
}

TEST_F(WSRelay, UnreachableTargets) {
  struct Case {
    std::string target;
    std::string messagePart;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(unusedLoopbackPort()), "refused"},
      {"HTTPS://127.0.0.1:1", "malformed ws or wss URL"},  // upper-case http(s) is not mapped
      {"ws://user@127.0.0.1:1", "malformed ws or wss URL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "down" + std::to_string(n++);
    open(id, c.target);
    auto error = inbox_.expect<protocol::ErrorMessage>(id, "ws_error");
    ASSERT_TRUE(error) << inbox_.lastUnexpected();
    EXPECT_EQ(error->error_code, "TARGET_WS_UNREACHABLE") << c.target;
    EXPECT_THAT(error->message, HasSubstr(c.messagePart));
    EXPECT_TRUE(logs_.waitFor("ws_open dial failed request_id=" + id));
  }
}

// Each base and path pair, joined as text, would name another host or port. Case one adds a port,
// case two turns the target's host into user information, case three gives a host-less base a
// host. All must fail as invalid paths.
TEST_F(WSRelay, APathNeverLeadsToAnotherHost) {
  WSTargetServer other;
  const std::string port = std::to_string(other.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1", ":" + port + "/ws"},               // another port
      {target_.url(), "@127.0.0.1:" + port + "/ws"},          // the host would become user information
      {"http:", "//127.0.0.1:" + port + "/ws"},               // a base without a host gains one
  };
  int n = 0;
  for (const auto& [base, path] : cases) {
    std::string id = "path" + std::to_string(n++);
    open(id, base, {}, path);
    auto error = inbox_.expect<protocol::ErrorMessage>(id, "ws_error");
    ASSERT_TRUE(error) << path << ": " << inbox_.lastUnexpected();
    EXPECT_EQ(error->error_code, "TARGET_WS_UNREACHABLE");
    EXPECT_THAT(error->message, HasSubstr("invalid path"));
  }
  // A zero timeout checks that no connection has reached the other server, without waiting.
  EXPECT_EQ(other.accept(std::chrono::milliseconds(0)), nullptr);
  EXPECT_EQ(agent_->agent().wsSessions().size(), 0u);
}

// The target's messages reach the gateway in order, each with its type and bytes. An empty message
// and Latin-1 text are included, and the text is passed as text, not refused.
TEST_F(WSRelay, MessagesBothWays) {
  auto conn = openSession("m1");
  ASSERT_TRUE(conn);

  // Target to gateway: type and bytes kept, an empty message and a text that is not
  // UTF-8 (Latin-1) included.
  const std::pair<bool, std::string> fromTarget[] = {{true, "hello"},
                                                     {false, std::string("\x00\x01\xff", 3)},
                                                     {false, ""},
                                                     {true, "caf\xe9"},
                                                     {true, std::string(200, 't')}};
  for (const auto& [text, payload] : fromTarget) conn->send(text, payload);
  for (const auto& [text, payload] : fromTarget) {
    auto got = inbox_.expect<protocol::WSData>("m1", "ws_data");
    ASSERT_TRUE(got) << inbox_.lastUnexpected();
    EXPECT_EQ(got->opcode, text ? "text" : "binary");
    EXPECT_EQ(protocol::base64::decode(got->data_base64).value(), payload);
  }
  // Only the session's first frame is logged: type=1 is text, len=5 is "hello". The count check
  // proves later frames are not logged.
  EXPECT_TRUE(logs_.waitFor("[debug] ws_first_frame request_id=m1 type=1 len=5 preview=\"hello\""));
  EXPECT_EQ(logs_.count("ws_first_frame"), 1u);

  // Gateway to target: only "text" exactly is a text message.
  const std::pair<std::string, std::string> fromGateway[] = {
      {"text", "h\xc3\xa9llo"}, {"binary", std::string("\x00\xfe", 2)}, {"binary", ""},
      {"TEXT", "caps"},         {"ping", "not a ping"},                   {"", "no opcode"}};
  // Only the exact string "text" gives a text frame. "TEXT", "ping" and an empty opcode all give
  // binary frames.
  for (const auto& [opcode, payload] : fromGateway) data("m1", opcode, payload);
  for (const auto& [opcode, payload] : fromGateway) {
    auto event = conn->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, opcode == "text" ? Kind::text : Kind::binary) << opcode;
    EXPECT_EQ(event->payload, payload);
    // The Beast target echoes; drain the echo.
    ASSERT_TRUE(inbox_.expect<protocol::WSData>("m1", "ws_data"));
  }
  // "h\xc3\xa9llo" is h, the two-byte é and llo, so len=6. Text writes carry a preview.
  EXPECT_TRUE(logs_.waitFor("[debug] ws_write ok request_id=m1 opcode=text len=6 preview=\""));
  // The line must end at "len=2": binary writes are logged without a preview.
  auto binaryLine = logs_.waitFor("[debug] ws_write ok request_id=m1 opcode=binary len=2");
  ASSERT_TRUE(binaryLine);
  EXPECT_THAT(*binaryLine, ::testing::EndsWith("len=2"));  // no preview for binary messages
}

// A code of 0 in a case means a close frame with no payload, which the gateway gets as 1005. The
// code the gateway gets is also the code the agent answers with.
TEST_F(WSRelay, TargetCloseCodesReachTheGateway) {
  struct Case {
    uint16_t code;  // 0: a close frame without payload
    std::string reason;
    int64_t wantCode;
  };
  const Case cases[] = {{1000, "bye", 1000}, {0, "", 1005},    {4001, "app says no", 4001},
                        {1013, "", 1013},    {3000, "", 3000}, {4999, "", 4999}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "tc" + std::to_string(n++);
    auto conn = openSession(id);
    ASSERT_TRUE(conn);
    conn->close(c.code, c.reason);
    auto m = inbox_.next(id);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type, "ws_close") << m->payload;
    auto closed = protocol::decode<protocol::WSClose>(m->payload).value();
    EXPECT_EQ(closed.code, c.wantCode);
    EXPECT_EQ(closed.message, c.reason);
    if (c.reason.empty()) {
      // An empty reason leaves the "message" key out of the ws_close JSON entirely.
      EXPECT_THAT(m->payload, ::testing::Not(HasSubstr("\"message\"")));
    }
    // The agent answered the close handshake with the same code and no reason, or with
    // an empty close frame for a close frame without one.
    auto answer = conn->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::close);
    EXPECT_EQ(answer->closeCode, c.wantCode);
    EXPECT_EQ(answer->closeReason, "");
  }
  // tc0's close is logged with its reason. tc2's session end shows sessions end after a target
  // close, and the table empties.
  EXPECT_TRUE(logs_.waitFor("[debug] ws_read close request_id=tc0 code=1000 text=\"bye\""));
  EXPECT_TRUE(logs_.waitFor("[debug] ws_session end request_id=tc2"));
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 0; }));
}

// Codes that may not be received, and reasons that are not UTF-8, fail the connection:
// the target gets 1002 with the reason, the gateway the read failure.
TEST_F(WSRelay, TargetCloseFramesThatBreakTheRulesAreProtocolErrors) {
  struct Case {
    uint16_t code;
    std::string reason;
    std::string text;
  };
  std::vector<Case> cases;
  for (uint16_t code : {999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535})
    cases.push_back({code, "", "bad close code " + std::to_string(code)});
  cases.push_back({1000, "\xFF\xFE", "invalid utf8 payload in close frame"});
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "bc" + std::to_string(n++);
    auto conn = openSession(id);
    ASSERT_TRUE(conn);
    conn->close(c.code, c.reason);
    auto error = inbox_.expect<protocol::ErrorMessage>(id, "ws_error");
    ASSERT_TRUE(error) << c.code << " " << inbox_.lastUnexpected();
    EXPECT_EQ(error->error_code, "TARGET_WS_READ_FAILED");
    EXPECT_EQ(error->message, "websocket: " + c.text);
    auto answer = conn->next();
    ASSERT_TRUE(answer) << c.code;
    // The agent closes with 1002, and its reason is the same text the gateway got after
    // "websocket: ".
    ASSERT_EQ(answer->kind, Kind::close) << c.code << " " << answer->error;
    EXPECT_EQ(answer->closeCode, 1002) << c.code;
    EXPECT_EQ(answer->closeReason, c.text);
  }
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 0; }));
}

// wantCode 0 means the target must see the stream end with no close frame at all.
TEST_F(WSRelay, GatewayCloseCodesReachTheTarget) {
  struct Case {
    int64_t code;
    std::string message;
    int wantCode;  // 0: no close frame at all
    std::string wantReason;
  };
  // No code and no reason gives an empty close frame, read as 1005. No code with a reason gives
  // 1000. A 124-byte reason plus the 2-byte code is 126 bytes, over the 125 a control frame may
  // carry, so the connection is just closed.
  const Case cases[] = {
      {1000, "bye", 1000, "bye"},
      {1005, "", 1005, ""},
      {0, "", 1005, ""},           // no code: an empty close frame, never status 0
      {0, "done", 1000, "done"},   // no code with a reason: normal closure
      {4000, std::string(124, 'r'), 0, ""},  // too long for a close frame: just closed
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "gc" + std::to_string(n++);
    auto conn = openSession(id);
    ASSERT_TRUE(conn);
    close(id, c.code, c.message);
    auto event = conn->next();
    ASSERT_TRUE(event) << id;
    if (c.wantCode == 0) {
      EXPECT_EQ(event->kind, Kind::ended) << id;
    } else {
      ASSERT_EQ(event->kind, Kind::close) << id << " " << event->error;
      EXPECT_EQ(event->closeCode, c.wantCode) << id;
      EXPECT_EQ(event->closeReason, c.wantReason) << id;
    }
  }
  EXPECT_TRUE(logs_.waitFor("[debug] ws_close request_id=gc0 code=1000 message=\"bye\""));
  // The log records the gateway's code as sent (0), not the 1005 the target saw.
  EXPECT_TRUE(logs_.waitFor("[debug] ws_close request_id=gc2 code=0 message=\"\""));
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 0; }));
}

// 134,217,729 bytes is 128 MiB plus one. The test expects this one message to fail the agent's
// read and the target to get 1009. The 30 s wait leaves time to send that much.
TEST_F(WSRelay, OversizeTargetMessageEndsTheSession) {
  auto conn = openSession("big");
  ASSERT_TRUE(conn);
  conn->send(false, std::string(134'217'729, 'x'));
  auto error = inbox_.expect<protocol::ErrorMessage>("big", "ws_error", 30s);
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_READ_FAILED");
  auto event = conn->next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::close);
  EXPECT_EQ(event->closeCode, 1009);
}

// A target that never reads: what waits for it stays bounded, its session ends with
// the write failure and its connection closes, and other sessions go on.
TEST_F(WSRelay, StalledTargetIsBoundedAndEndsAlone) {
  // The staller accepts but never reads, so the agent's writes back up once the socket buffers
  // fill.
  WSTargetServer staller({.echo = false, .read = false});
  open("slow", staller.url());
  ASSERT_TRUE(inbox_.expect<protocol::WSOpenOK>("slow", "ws_open_ok")) << inbox_.lastUnexpected();
  auto stalled = staller.accept();
  ASSERT_TRUE(stalled);
  auto fast = openSession("fast");
  ASSERT_TRUE(fast);

  // Resident size is sampled during all 100 sends. The check below bounds growth, so the agent
  // must not queue everything unread.
  const size_t before = residentBytes();
  size_t peak = before;
  const std::string mebibyte(1 << 20, 's');
  for (int i = 0; i < 100; ++i) {
    data("slow", "binary", mebibyte);
    peak = std::max(peak, residentBytes());
  }
  auto error = inbox_.expect<protocol::ErrorMessage>("slow", "ws_error");
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_WRITE_FAILED");
  // The bound in the message is 16 MiB of pending writes, far less than the 100 MiB sent.
  EXPECT_EQ(error->message, "websocket: target is not reading: more than 16 MiB waiting to be written");
// The sanitizers' shadow memory and AddressSanitizer's quarantine of freed blocks
// make the resident size no measure.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, size_t{64} << 20) << "100 MiB were sent to the stalled target";
#endif
  // Only "fast" remains: the stalled session ended without taking the other one with it.
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 1; }));

  // 8 MiB of patterned bytes goes out through the agent, is echoed by the target, and must come
  // back whole and in order. So the healthy session still carries large messages after the other
  // one failed.
  const std::string bulk = patternedBytes(8 << 20);
  data("fast", "binary", bulk);
  auto echoed = fast->next(10s);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->payload == bulk);
  auto back = inbox_.expect<protocol::WSData>("fast", "ws_data");
  ASSERT_TRUE(back) << inbox_.lastUnexpected();
  EXPECT_TRUE(protocol::base64::decode(back->data_base64).value() == bulk);
}

// A close that waits behind messages the target never takes still ends the session:
// the session has left its table, so nothing else would ever close its connection.
TEST_F(WSRelay, CloseBehindAStalledTargetStillEndsTheSession) {
  WSTargetServer staller({.echo = false, .read = false});
  open("slow", staller.url());
  ASSERT_TRUE(inbox_.expect<protocol::WSOpenOK>("slow", "ws_open_ok")) << inbox_.lastUnexpected();
  auto stalled = staller.accept();  // held: the target's end stays open
  ASSERT_TRUE(stalled);
  // More than the socket buffers take, less than the session's bound.
  const std::string mebibyte(1 << 20, 's');
  // The close is queued after these 16 MiB, which the target never reads, so it cannot be written
  // either.
  for (int i = 0; i < 16; ++i) data("slow", "binary", mebibyte);
  close("slow", 1000, "bye");
  // The session reader of the closed connection reports how its read ended.
  auto error = inbox_.expect<protocol::ErrorMessage>("slow", "ws_error", 15s);
  ASSERT_TRUE(error) << inbox_.lastUnexpected();
  EXPECT_EQ(error->error_code, "TARGET_WS_READ_FAILED");
}

TEST_F(WSRelay, DataRightAfterOpenKeepsItsOrder) {
  open("burst", target_.url());
  // All 1000 messages are sent before ws_open_ok has arrived and before the target has even
  // accepted. The agent must hold them and deliver them in order once the connection is up.
  for (int i = 0; i < 1000; ++i) data("burst", "text", "m" + std::to_string(i));
  ASSERT_TRUE(inbox_.expect<protocol::WSOpenOK>("burst", "ws_open_ok")) << inbox_.lastUnexpected();
  auto conn = target_.accept();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 1000; ++i) {
    auto event = conn->next();
    ASSERT_TRUE(event) << i;
    ASSERT_EQ(event->payload, "m" + std::to_string(i));
  }
  // And the echoes come back in the same order.
  for (int i = 0; i < 1000; ++i) {
    auto echoed = inbox_.expect<protocol::WSData>("burst", "ws_data");
    ASSERT_TRUE(echoed) << i;
    ASSERT_EQ(protocol::base64::decode(echoed->data_base64).value(), "m" + std::to_string(i));
  }
}

// Two opens with the same id: the second replaces the first in the table. The older connection
// still delivers its close under the id, "dup".
TEST_F(WSRelay, ReusedRequestIdKeepsTheNewerSession) {
  auto older = openSession("dup");
  auto newer = openSession("dup");
  ASSERT_TRUE(older && newer);
  older->close(1000, "old one");
  auto closed = inbox_.expect<protocol::WSClose>("dup", "ws_close");
  ASSERT_TRUE(closed) << inbox_.lastUnexpected();
  EXPECT_EQ(closed->message, "old one");
  // After the older session ends, its removal must not take the newer one out of the table. The
  // data below must still reach the newer target.
  ASSERT_TRUE(logs_.waitFor("[debug] ws_session end request_id=dup"));

  data("dup", "text", "for the newer one");
  auto event = newer->next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, "for the newer one");
  EXPECT_EQ(agent_->agent().wsSessions().size(), 1u);
}

// Data and close for an id with no session are sent first. Then an open to a refusing target gives
// this id one message to wait for.
TEST_F(WSRelay, DataForUnknownOrOpeningSessionsIsDropped) {
  data("ghost", "text", "nobody");
  close("ghost", 1000, "nobody");
  WSTargetServer refusing({.rejectStatus = 500});
  open("ghost", refusing.url());
  // The data and close went first in the session's order and produced nothing.
  auto first = inbox_.next("ghost");
  ASSERT_TRUE(first);
  // Had the earlier data or close produced anything, it would arrive before this ws_error.
  EXPECT_EQ(first->type, "ws_error");
}

// A port of 0 means the external peer process did not start.
TEST_F(WSRelay, IndependentPeer) {
  PythonWSPeer peer;
  ASSERT_NE(peer.port(), 0) << "python3-websockets peer did not start";
  open("py", peer.url(), {{"origin", "https://app.example"}, {"sec-websocket-protocol", " chat ,, superchat"}},
       "/py?q=1", "gw.example", "https");
  ASSERT_TRUE(inbox_.expect<protocol::WSOpenOK>("py", "ws_open_ok")) << inbox_.lastUnexpected();

  // The test expects the peer to answer the text "handshake" with a JSON description of the
  // request it received. This lets the checks below see the path, the headers and the chosen
  // subprotocol from outside the Beast code.
  data("py", "text", "handshake");
  auto handshake = inbox_.expect<protocol::WSData>("py", "ws_data");
  ASSERT_TRUE(handshake);
  std::string seen = protocol::base64::decode(handshake->data_base64).value();
  EXPECT_THAT(seen, HasSubstr("\"path\": \"/py?q=1\""));
  EXPECT_THAT(seen, HasSubstr("[\"Origin\", \"https://app.example\"]"));
  EXPECT_THAT(seen, HasSubstr("[\"X-Forwarded-Origin\", \"https://app.example\"]"));
  EXPECT_THAT(seen, HasSubstr("[\"Host\", \"gw.example\"]"));
  // From " chat ,, superchat" the peer chose "chat", so the cleaned list reached it.
  EXPECT_THAT(seen, HasSubstr("\"subprotocol\": \"chat\""));

  data("py", "binary", std::string("\x00\x01\x02", 3));
  auto binary = inbox_.expect<protocol::WSData>("py", "ws_data");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->opcode, "binary");
  EXPECT_EQ(protocol::base64::decode(binary->data_base64).value(), std::string("\x00\x01\x02", 3));

  // The test expects this text to make the peer close with code 4002 and reason "peer done". That
  // close must reach the gateway unchanged.
  data("py", "text", "close 4002 peer done");
  auto closed = inbox_.expect<protocol::WSClose>("py", "ws_close");
  ASSERT_TRUE(closed) << inbox_.lastUnexpected();
  EXPECT_EQ(closed->code, 4002);
  EXPECT_EQ(closed->message, "peer done");
}

// The control connection ends with a WebSocket and a TCP session open: the WebSocket
// target gets 1011 and the reason, the TCP target end of stream, the registries empty.
TEST_F(WSRelay, ControlConnectionDropClosesEverySession) {
  // The collect-mode TCP target stays connected, so there is a live TCP session next to the
  // WebSocket one.
  TCPTargetServer tcpTarget({.mode = TCPTargetOptions::Mode::collect});
  auto ws = openSession("keep-ws");
  ASSERT_TRUE(ws);
  protocol::TCPOpen tcpOpen;
  tcpOpen.request_id = "keep-tcp";
  tcpOpen.target_url = tcpTarget.url();
  gateway_.sendText(protocol::encode(tcpOpen));
  ASSERT_TRUE(inbox_.expect<protocol::TCPOpenOK>("keep-tcp", "tcp_open_ok")) << inbox_.lastUnexpected();
  auto tcp = tcpTarget.accept();
  ASSERT_TRUE(tcp);

  // Dropping the control connection must end both kinds of session. The WebSocket target gets a
  // 1011 close with a reason, the TCP target an end of stream, and both tables empty.
  gateway_.drop();
  auto event = ws->next();
  ASSERT_TRUE(event);
  ASSERT_EQ(event->kind, Kind::close) << event->error;
  EXPECT_EQ(event->closeCode, 1011);
  EXPECT_EQ(event->closeReason, "gateway connection closed");
  EXPECT_TRUE(tcp->waitForEnd());
  EXPECT_TRUE(eventually([&] { return agent_->agent().wsSessions().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return agent_->agent().tcpSessions().size() == 0; }));
}

}  // namespace
}  // namespace corvane::testing
