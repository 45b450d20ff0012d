// Reuse of target connections (target_keep_alive): fake gateway -> agent -> targets
// that count their connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/http1_test_server.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

class TargetReuse : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : logs_.lines()) std::cerr << "agent log: " << line;
  }

  void start(const std::string& target, bool keepAlive) {
    agent_ = std::make_unique<InProcessAgent>(
        configJSON(gateway_.url(), target, keepAlive ? "\"target_keep_alive\":true" : ""));
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  void send(const std::string& id, const std::string& method = "GET", bool skipVerify = false,
            const std::string& body = "") {
    protocol::HTTPRequest r;
    r.request_id = id;
    r.method = method;
    r.path = "/" + id;
    r.target_tls_insecure_skip_verify = skipVerify;
    r.body_base64 = protocol::base64::encode(body);
    gateway_.sendText(protocol::encode(r));
  }

  // Answers by request id: the body, or "error CODE".
  std::map<std::string, std::string> answers(size_t n) {
    std::map<std::string, std::string> out;
    while (out.size() < n) {
      auto msg = gateway_.next(10s);
      if (!msg) break;
      if (msg->type == "http_response") {
        auto r = protocol::decode<protocol::HTTPResponse>(msg->payload);
        out[r->request_id] = protocol::base64::decode(r->body_base64).value();
      } else if (msg->type == "http_error") {
        auto e = protocol::decode<protocol::ErrorMessage>(msg->payload);
        out[e->request_id] = "error " + e->error_code + ": " + e->message;
      }
    }
    return out;
  }
  std::string ask(const std::string& id, const std::string& method = "GET", bool skipVerify = false) {
    send(id, method, skipVerify);
    auto got = answers(1);
    return got.count(id) ? got[id] : "no answer";
  }

  FakeGateway gateway_;
  LogCapture logs_;
  std::unique_ptr<InProcessAgent> agent_;
};

ScriptedReply ok(const ReceivedRequest& r) { return {rawResponse(200, {}, "ok " + r.target)}; }

TEST_F(TargetReuse, SequentialRequestsShareOneConnection) {
  HTTP1TestServer target(ok);
  start(target.url(), true);
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_EQ(ask(id, i % 3 == 0 ? "POST" : "GET"), "ok /" + id);
  }
  EXPECT_EQ(target.connections(), 1u);
}

TEST_F(TargetReuse, ConcurrentRequestsOpenAtMostOneConnectionEach) {
  HTTP1TestServer target(ok);
  start(target.url(), true);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 64; ++i) send("c" + std::to_string(round) + "-" + std::to_string(i));
    auto got = answers(64);
    ASSERT_EQ(got.size(), 64u);
    for (const auto& [id, body] : got) EXPECT_EQ(body, "ok /" + id);
  }
  // Every connection of the first round was parked before the next one began.
  EXPECT_LE(target.connections(), 64u);
  EXPECT_EQ(target.requests().size(), 192u);
}

TEST_F(TargetReuse, ConnectionCloseIsHonoured) {
  HTTP1TestServer target([](const ReceivedRequest& r) {
    return ScriptedReply{rawResponse(200, {{"Connection", "close"}}, "ok " + r.target)};  // and stays open
  });
  start(target.url(), true);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask("k" + std::to_string(i)), "ok /k" + std::to_string(i));
  EXPECT_EQ(target.connections(), 5u);
}

// A target that closes connections the agent keeps must never show as an error.
TEST_F(TargetReuse, ATargetThatClosesKeptConnectionsCausesNoError) {
  // Closed right after each response, without saying so.
  HTTP1TestServer closing([](const ReceivedRequest& r) {
    ScriptedReply reply = ok(r);
    reply.closeAfter = true;
    return reply;
  });
  start(closing.url(), true);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ask("a" + std::to_string(i)), "ok /a" + std::to_string(i));
  EXPECT_EQ(closing.connections(), 50u);
}

TEST_F(TargetReuse, ARequestLostOnAKeptConnectionIsSentAgainWhenThatIsSafe) {
  // The target takes a second request on a connection and closes without a word:
  // what a target that times out an idle connection as the request arrives does.
  HTTP1TestServer dropping([](const ReceivedRequest& r) {
    if (r.onConnection > 0) return ScriptedReply{"", false, true};
    return ok(r);
  });
  start(dropping.url(), true);
  for (std::string method : {"GET", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(ask("m" + method, method), "ok /m" + method);
  }
  EXPECT_EQ(dropping.connections(), 4u);
  // A POST was written whole: sending it again could repeat its effect.
  EXPECT_THAT(ask("post", "POST"), HasSubstr("error TARGET_UNREACHABLE"));
  EXPECT_EQ(dropping.connections(), 4u);
}

TEST_F(TargetReuse, DifferentTLSVerificationNeverSharesAConnection) {
  HTTP1TestServer target(ok, {.tls = true});  // a self-signed certificate
  start(target.url(), true);
  ASSERT_EQ(ask("v1", "GET", true), "ok /v1");
  ASSERT_EQ(ask("v2", "GET", true), "ok /v2");
  EXPECT_EQ(target.connections(), 1u);
  // Verifying: the kept, unverified connection must not serve it.
  EXPECT_THAT(ask("v3", "GET", false), HasSubstr("error TARGET_UNREACHABLE"));
  EXPECT_EQ(ask("v4", "GET", true), "ok /v4");
  EXPECT_EQ(target.connections(), 2u);  // the refused handshake and the first connection
  EXPECT_EQ(target.requests().size(), 3u);
}

TEST_F(TargetReuse, WithoutTheKeyEveryRequestOpensItsOwnConnection) {
  HTTP1TestServer target(ok);
  start(target.url(), false);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ask("o" + std::to_string(i)), "ok /o" + std::to_string(i));
  EXPECT_EQ(target.connections(), 20u);
}

}  // namespace
}  // namespace corvane::testing
