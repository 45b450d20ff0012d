// The control connection as the gateway sees it: handshake, auth, heartbeats,
// the read loop's log lines, cleanup and reconnect, the message size limit, a
// gateway that stops answering, and the agent's release once stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <future>
#include <regex>

#include "agent/agent.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/http1_test_server.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The gateway asks for the target's "/".
void sendGet(FakeGateway& gateway, const std::string& id) {
  protocol::HTTPRequest request;
  request.request_id = id;
  request.method = "GET";
  request.path = "/";
  gateway.sendText(protocol::encode(request));
}

TEST(ControlConnection, HandshakeCarriesTokenAndAuthIsFirstMessage) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  ASSERT_TRUE(gateway.waitForConnections(1));
  auto auth = gateway.next();
  ASSERT_TRUE(auth);
  EXPECT_EQ(gateway.handshakeHeaders()["x-tunnel-token"], "secret-token");
  EXPECT_TRUE(auth->text);
  EXPECT_EQ(auth->payload,
            "{\"type\":\"auth\",\"token\":\"secret-token\",\"agent_version\":\"1.0.0\",\"agent_label\":\"corvane\","
            "\"meta\":{\"arch\":\"amd64\",\"os\":\"linux\"}}\n");
  EXPECT_TRUE(logs.waitFor("connecting to gateway: " + gateway.url()));
  EXPECT_EQ(logs.count("[debug] "), 0u);
}

// A URL with a password never connects (userinfo is refused), and is logged at every
// attempt: the password stays out of the log.
TEST(ControlConnection, APasswordInTheGatewayURLIsNotLogged) {
  FakeGateway gateway;
  LogCapture logs;
  const std::string url = "ws://agent:S3cret@127.0.0.1:" + std::to_string(gateway.port()) + "/";
  InProcessAgent agent(configJSON(url));
  auto line = logs.waitFor("connection ended: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(
      logs.count("connecting to gateway: ws://agent:xxxxx@127.0.0.1:" + std::to_string(gateway.port()) + "/"),
      1u);
  EXPECT_EQ(logs.count("S3cret"), 0u);
}

TEST(ControlConnection, HeartbeatsFollowThePeriodInUTC) {
  FakeGateway gateway;
  InProcessAgent agent(configJSON(gateway.url(), "http://127.0.0.1:9", "\"heartbeat_seconds\":1"));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  auto authAt = std::chrono::steady_clock::now();
  auto first = gateway.nextOfType("heartbeat", 3s);
  auto firstAt = std::chrono::steady_clock::now();
  auto second = gateway.nextOfType("heartbeat", 3s);
  auto secondAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(first && second);
  EXPECT_GE(firstAt - authAt, 800ms);  // one full period after the start, not at once
  EXPECT_GE(secondAt - firstAt, 800ms);
  EXPECT_THAT(first->payload,
              MatchesRegex(R"(\{"type":"heartbeat","ts":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\}
)"));
}

TEST(ControlConnection, ReadLoopLogsBadMessagesAndStaysUp) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.sendText(R"({"type":"PING"})");
  gateway.sendText(R"({"type":"Pong"})");
  gateway.sendText("null");
  gateway.sendText(R"({"type":5})");
  gateway.sendText("not json");
  gateway.sendText(R"({"type":"ws_open_ok","request_id":"x"})");
  // A message that names a served type first but is not that message after all.
  gateway.sendText(R"({"type":"tcp_data","request_id":5})");
  gateway.sendText(R"({"type":"tcp_data","request_id":"x","type":"PING"})");
  gateway.sendText(R"({"type":"tcp_data","request_id":"x"} {})");
  // A text message that is not valid UTF-8 is read all the same, bad bytes replaced.
  gateway.sendText("{\"type\":\"bogus\xff\"}");
  gateway.sendBinary(R"({"type":"auth_ok"})");
  ASSERT_TRUE(logs.waitFor("auth success"));
  EXPECT_EQ(logs.count("unknown message type: PING"), 2u);
  EXPECT_EQ(logs.count(R"(parse tcp_data failed: field "request_id": expected string, got number)"), 1u);
  EXPECT_EQ(logs.count("unknown message type: Pong"), 1u);
  EXPECT_EQ(logs.count("unknown message type: ws_open_ok"), 1u);
  EXPECT_EQ(logs.count("unknown message type: bogus\xEF\xBF\xBD"), 1u);
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("unknown message type: "); }), 1);
  EXPECT_EQ(logs.count("invalid message: "), 3u);
  EXPECT_EQ(gateway.connections(), 1);
  for (const auto& l : lines) EXPECT_THAT(l, MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*)"));
}

TEST(ControlConnection, AuthRejectedReconnectsAfterGrowingDelay) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(gateway.nextOfType("auth"));
    gateway.sendText(R"({"type":"auth_err"})");
  }
  ASSERT_TRUE(gateway.waitForConnections(3, 12s));
  auto times = gateway.connectTimes();
  EXPECT_GE(times[1] - times[0], 1900ms);
  EXPECT_LT(times[1] - times[0], 3500ms);
  EXPECT_GE(times[2] - times[1], 3900ms);
  EXPECT_LT(times[2] - times[1], 5500ms);
  EXPECT_TRUE(logs.waitFor("connection ended: auth rejected"));
}

TEST(ControlConnection, GatewayDropIsCleanedUpAndReconnected) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.drop();
  EXPECT_TRUE(logs.waitFor("connection ended: read ws failed: "));
  ASSERT_TRUE(gateway.waitForConnections(2, 5s));
  auto auth = gateway.nextOfType("auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->connection, 2);
}

TEST(ControlConnection, GatewayCloseFramesAreAnswered) {
  struct Case {
    uint16_t code;  // 0: a close frame without payload
    std::string reason;
    int answerCode;  // 1005: an empty close frame
    std::string answerReason;
    std::string logged;
  };
  const Case cases[] = {
      {4001, "bye", 4001, "", "connection ended: read ws failed: websocket: close 4001 bye"},
      {0, "", 1005, "", "connection ended: read ws failed: websocket: close 1005 "},
      {5000, "", 1002, "bad close code 5000", "connection ended: read ws failed: websocket: bad close code 5000"},
      {1015, "x", 1002, "bad close code 1015", "connection ended: read ws failed: websocket: bad close code 1015"},
  };
  for (const auto& c : cases) {
    FakeGateway gateway;
    LogCapture logs;
    InProcessAgent agent(configJSON(gateway.url()));
    ASSERT_TRUE(gateway.nextOfType("auth"));
    gateway.ping("are-you-there");
    auto answer = gateway.closeFrame(c.code, c.reason);
    ASSERT_TRUE(answer) << c.code;
    EXPECT_EQ(answer->code, c.answerCode) << c.code;
    EXPECT_EQ(answer->reason, c.answerReason) << c.code;
    EXPECT_TRUE(logs.waitFor(c.logged)) << c.code;
    ASSERT_TRUE(gateway.waitForConnections(2, 5s));  // the agent came back after the close
  }
}

TEST(ControlConnection, MessagesAboveTheLimitCloseWith1009) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  // Exactly at the limit: accepted (a pong carrying padding is ignored).
  std::string atLimit = R"({"type":"pong","pad":")";
  atLimit.append(agent::gatewayWSReadLimit - atLimit.size() - 2, 'x');
  atLimit += "\"}";
  ASSERT_EQ(atLimit.size(), agent::gatewayWSReadLimit);
  gateway.sendText(atLimit);
  gateway.sendText(R"({"type":"auth_ok"})");
  ASSERT_TRUE(logs.waitFor("auth success", 20s));
  atLimit.push_back(' ');
  gateway.sendText(std::move(atLimit));
  auto code = gateway.waitForDisconnect(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1009);
}

TEST(ControlConnection, WriteJSONWithoutConnectionIsRefused) {
  FakeGateway gateway;
  gateway.rejectUpgrades(true);
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url()));
  ASSERT_TRUE(logs.waitFor("connection ended: dial gateway failed: "));
  std::promise<Status> result;
  boost::asio::co_spawn(
      agent.agent().executor(),
      [&]() -> boost::asio::awaitable<void> {
        protocol::HeartbeatMessage hb;
        result.set_value(co_await agent.agent().writeJSON(hb));
      },
      boost::asio::detached);
  auto status = result.get_future().get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "connection is not available");
}

TEST(ControlConnection, NonWebSocketSchemesNeverDial) {
  LogCapture logs;
  InProcessAgent agent(configJSON("http://127.0.0.1:1/"));
  auto line = logs.waitFor("connection ended: ");
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr("connection ended: dial gateway failed: malformed ws or wss URL"));
}

// Prints how long the agent took to notice (for the record of a run), lets the gateway
// read again and waits for the agent's next connection.
bool reportedThenReconnected(FakeGateway& gateway, const char* what, std::chrono::steady_clock::duration noticed) {
  std::fprintf(stderr, "%s noticed after %lld ms\n", what,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  gateway.pauseReading(false);
  return gateway.waitForConnections(2, 5s);
}

// A gateway that authenticates and then neither reads nor writes: noticed after
// three heartbeat periods of silence (pings going unanswered), then a new connection.
TEST(ControlConnection, SilentGatewayIsNoticedAndReplaced) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url(), "http://127.0.0.1:9", "\"heartbeat_seconds\":1"));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.pauseReading(true);
  auto silentAt = std::chrono::steady_clock::now();
  auto ended = logs.waitFor("connection ended: ", 10s);
  auto noticed = std::chrono::steady_clock::now() - silentAt;
  ASSERT_TRUE(ended);
  EXPECT_THAT(*ended, HasSubstr("connection ended: gateway unresponsive: nothing received for 3s"));
  // A ping after one quiet period may still be answered by the read the gateway
  // had in progress; from then on, three periods.
  EXPECT_GE(noticed, 2500ms);
  EXPECT_LT(noticed, 6s);
  ASSERT_TRUE(reportedThenReconnected(gateway, "silent gateway", noticed));
  auto auth = gateway.nextOfType("auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->connection, 2);
}

// A message that takes longer than the silence limit to arrive is no silence: the
// gateway is sending all the while.
TEST(ControlConnection, ALargeMessageOnASlowLinkIsNoSilence) {
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url(), "http://127.0.0.1:9", "\"heartbeat_seconds\":1"));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  // 16 MiB in 8 s, three times the limit; a type the agent does not serve, so its
  // arrival shows as a log line.
  gateway.sendTextSlowly(R"({"type":"slow_probe","pad":")" + std::string(16 << 20, 'p') + "\"}", 8s, 160);
  EXPECT_TRUE(logs.waitFor("unknown message type: slow_probe", 5s));
  EXPECT_EQ(logs.count("connection ended"), 0u);
  EXPECT_EQ(gateway.connections(), 1);
}

// A gateway that reads a large answer over a slow link takes our bytes all the while,
// but cannot answer our pings before it has them: they wait behind the answer, so
// that wait is no silence, however long it lasts.
TEST(ControlConnection, AGatewayReadingASlowLinkIsNoSilence) {
  const std::string body(12u << 20, 'b');  // 16 MiB as base64: 8 s at 2 MiB/s, beyond the 6 s limit
  HTTP1TestServer target([&](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, body)}; });
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url(), target.url(), "\"heartbeat_seconds\":2"));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.limitReadRate(2u << 20);
  ASSERT_TRUE(gateway.nextOfType("heartbeat"));  // ends the read that was under way
  sendGet(gateway, "large");
  auto answer = gateway.nextOfType("http_response", 20s);
  ASSERT_TRUE(answer);
  auto decoded =
      protocol::base64::decode(protocol::decode<protocol::HTTPResponse>(answer->payload)->body_base64);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(*decoded == body);
  EXPECT_EQ(logs.count("connection ended"), 0u);
  EXPECT_EQ(gateway.connections(), 1);
}

// A ping that arrives while a long write holds the connection is answered once that
// write is out, however long it took.
TEST(ControlConnection, APingDuringALongWriteIsAnswered) {
  const std::string body(8u << 20, 'b');
  HTTP1TestServer target([&](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, body)}; });
  FakeGateway gateway;
  InProcessAgent agent(configJSON(gateway.url(), target.url()));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.pauseReading(true);  // after the message it is reading
  for (int i = 0; i < 6; ++i) sendGet(gateway, "big" + std::to_string(i));
  std::this_thread::sleep_for(1s);  // the answers fill the sockets; a write waits
  gateway.ping("during");
  std::this_thread::sleep_for(2s);  // longer than a pong's own write deadline
  gateway.pauseReading(false);
  auto pong = gateway.nextOfType("(pong)", 10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "during");
}

// A gateway that keeps talking but stops reading: the agent's writes stall, and a
// write that makes no progress for three periods ends the connection.
TEST(ControlConnection, GatewayThatStopsReadingIsNoticedAndReplaced) {
  const std::string body(2u << 20, 'b');
  HTTP1TestServer target([&](const ReceivedRequest&) { return ScriptedReply{rawResponse(200, {}, body)}; });
  FakeGateway gateway;
  LogCapture logs;
  InProcessAgent agent(configJSON(gateway.url(), target.url(), "\"heartbeat_seconds\":1"));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  gateway.pauseReading(true);
  auto stoppedAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i)  // 64 MiB of answers: more than the queue and the sockets hold
    sendGet(gateway, "big" + std::to_string(i));
  std::optional<std::string> ended;
  while (!ended && std::chrono::steady_clock::now() - stoppedAt < 15s) {
    gateway.sendText(R"({"type":"heartbeat_ack"})");  // never quiet
    ended = logs.waitFor("connection ended: ", 200ms);
  }
  auto noticed = std::chrono::steady_clock::now() - stoppedAt;
  ASSERT_TRUE(ended);
  EXPECT_THAT(*ended, HasSubstr("connection ended: gateway unresponsive: a write made no progress for 3s"));
  EXPECT_GE(noticed, 3s);
  EXPECT_LT(noticed, 8s);
  ASSERT_TRUE(reportedThenReconnected(gateway, "gateway that stopped reading", noticed));
  ASSERT_TRUE(gateway.nextOfType("auth"));
  // The new connection serves requests as before.
  sendGet(gateway, "after");
  auto answer = gateway.nextOfType("http_response", 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->connection, 2);
}

// The agent and the tasks it starts do not keep each other alive once it stops.
TEST(ControlConnection, StoppedAgentIsReleased) {
  FakeGateway gateway;
  std::weak_ptr<agent::Agent> weak;
  {
    InProcessAgent agent(configJSON(gateway.url(), "http://127.0.0.1:9",
                                    "\"auto_update_enabled\":true,\"update_manifest_url\":\"http://127.0.0.1:9/m\""));
    ASSERT_TRUE(gateway.nextOfType("auth"));
    weak = agent.agent().weak_from_this();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace corvane::testing
