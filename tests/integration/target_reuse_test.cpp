// Reuse of target connections (target_keep_alive): fake gateway -> agent -> targets
// that count their connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/tcp_target.hpp"
#include "net/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TargetReuse : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : logs_.lines()) std::cerr << "agent log: " << line;
  }

  void start(const std::string& target, bool keepAlive, const std::string& moreKeys = "") {
    std::string extra = keepAlive ? "\"target_keep_alive\":true" : "";
    if (!moreKeys.empty()) extra += (extra.empty() ? "" : ",") + moreKeys;
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url(), target, extra));
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  void send(const std::string& id, const std::string& method = "GET", bool skipVerify = false,
            const std::string& body = "", bool h2c = false, std::string path = "") {
    protocol::HTTPRequest r;
    r.request_id = id;
    r.method = method;
    r.path = path.empty() ? "/" + id : path;
    r.upstream_http2 = r.upstream_h2c = h2c;
    r.target_tls_insecure_skip_verify = skipVerify;
    r.body_base64 = protocol::base64::encode(body);
    gateway_.sendText(protocol::encode(r));
  }

  // The final record of each request or stream by id: an http_response's body,
  // "close" for a gRPC stream, or "error CODE: text". via_ keeps the connection
  // (the target's x-connection header) of every head that reached the gateway.
  std::map<std::string, std::string> answers(size_t n, std::chrono::seconds wait = 10s) {
    std::map<std::string, std::string> out;
    auto final = [&](const std::string& id, std::string end) {
      EXPECT_TRUE(out.emplace(id, std::move(end)).second) << "a second final record for " << id;
    };
    auto connection = [&](const std::string& id, const auto& headers) {
      for (const auto& [name, value] : headers)
        if (net::equalsIgnoreCase(name, "x-connection")) via_[id] = value;
    };
    while (out.size() < n) {
      auto msg = gateway_.next(wait);
      if (!msg) break;
      if (msg->type == "http_response") {
        auto r = protocol::decode<protocol::HTTPResponse>(msg->payload);
        connection(r->request_id, r->headers);
        final(r->request_id, protocol::base64::decode(r->body_base64).value());
      } else if (msg->type == "grpc_stream_open_ok") {
        auto r = protocol::decode<protocol::GRPCStreamOpenOK>(msg->payload);
        connection(r->request_id, r->headers);
      } else if (msg->type == "grpc_stream_close") {
        final(protocol::decode<protocol::GRPCStreamClose>(msg->payload)->request_id, "close");
      } else if (msg->type == "http_error" || msg->type == "grpc_stream_error") {
        auto e = protocol::decode<protocol::ErrorMessage>(msg->payload);
        final(e->request_id, "error " + e->error_code + ": " + e->message);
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
  std::map<std::string, std::string> via_;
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

// A TLS target closes the way TLS servers do, close_notify then FIN, after each
// response: the kept connection looks readable, not ended, and must not carry the
// next request (a POST on it could not be sent again).
TEST_F(TargetReuse, AKeptTLSConnectionTheTargetClosedIsNotUsed) {
  HTTP1TestServer closing(
      [](const ReceivedRequest& r) {
        ScriptedReply reply = ok(r);
        reply.closeAfter = true;
        return reply;
      },
      {.tls = true, .closeNotify = true});
  start(closing.url(), true);
  for (int i = 0; i < 20; ++i) {
    std::string id = "t" + std::to_string(i);
    ASSERT_EQ(ask(id, i % 2 ? "POST" : "GET", true), "ok /" + id);
    std::this_thread::sleep_for(20ms);  // the target's close arrives while the connection is idle
  }
  EXPECT_EQ(closing.connections(), 20u);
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

// An interim answer (102) is an answer: the target has the request, so it is never
// sent again, whatever its method.
TEST_F(TargetReuse, ARequestAnsweredOnlyWithAnInterimResponseIsNotSentAgain) {
  HTTP1TestServer interim([](const ReceivedRequest& r) {
    if (r.onConnection > 0) return ScriptedReply{"HTTP/1.1 102 Processing\r\n\r\n", false, true};
    return ok(r);
  });
  start(interim.url(), true);
  for (std::string method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(ask("first" + method), "ok /first" + method);
    EXPECT_THAT(ask(method, method), HasSubstr("error TARGET_UNREACHABLE")) << method;
  }
  EXPECT_EQ(interim.requests().size(), 6u);
  EXPECT_EQ(interim.connections(), 3u);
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

// The python-h2 target: h2c, counting its connections (GET /stats).
class H2Target {
 public:
  explicit H2Target(std::vector<std::string> extra = {})
      : server_(std::make_unique<ExternalServer>(pythonServer("h2_test_server.py", std::move(extra)))) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::unique_ptr<ExternalServer> server_;
};

class TargetReuseHTTP2 : public TargetReuse {
 protected:
  void SetUp() override {
    if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  std::string stats() {
    send("stats", "GET", false, "", true, "/stats");
    return answers(1)["stats"];
  }
  void openGRPC(const std::string& id, const std::string& path, bool withMessage = true) {
    protocol::GRPCStreamOpen o;
    o.request_id = id;
    o.method = "POST";
    o.path = path;
    o.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
    o.upstream_h2c = true;
    gateway_.sendText(protocol::encode(o));
    if (withMessage) sendGRPC(id, std::string("\0\0\0\0\3abc", 8), true);
  }
  void sendGRPC(const std::string& id, const std::string& bytes, bool end) {
    protocol::GRPCStreamData d;
    d.request_id = id;
    d.data_base64 = protocol::base64::encode(bytes);
    d.end_stream = end;
    gateway_.sendText(protocol::encode(d));
  }
  int connections() {
    std::string s = stats();
    int connections = 0, maxStreams = 0;
    EXPECT_EQ(std::sscanf(s.c_str(), "connections=%d max_streams=%d", &connections, &maxStreams), 2) << s;
    return connections;
  }
};

TEST_F(TargetReuseHTTP2, SequentialRequestsShareOneConnection) {
  H2Target target;
  start(target.url(), true);
  for (int i = 0; i < 300; ++i) {
    const std::string id = "h" + std::to_string(i);
    send(id, i % 2 ? "POST" : "GET", false, i % 2 ? "body" : "", true);
    auto got = answers(1);
    ASSERT_EQ(got[id], i % 2 ? "body" : "") << id;
  }
  EXPECT_EQ(stats(), "connections=1 max_streams=1");
}

TEST_F(TargetReuseHTTP2, ConcurrentGRPCStreamsShareConnectionsWithinThePeersLimit) {
  H2Target target({"--max-streams", "20"});
  start(target.url(), true);
  for (int i = 0; i < 200; ++i) openGRPC("g" + std::to_string(i), "/svc/Unary?grpc=1&delay_ms=100");
  auto ends = answers(200, 20s);
  ASSERT_EQ(ends.size(), 200u);
  for (const auto& [id, end] : ends) EXPECT_EQ(end, "close") << id;
  std::string s = stats();
  int connections = 0, maxStreams = 0;
  ASSERT_EQ(std::sscanf(s.c_str(), "connections=%d max_streams=%d", &connections, &maxStreams), 2) << s;
  EXPECT_LE(maxStreams, 20);
  EXPECT_GE(connections, 2);
  EXPECT_LE(connections, 20);
}

TEST_F(TargetReuseHTTP2, GOAWAYMidLoadLosesNoStream) {
  H2Target target({"--goaway-after", "30"});
  start(target.url(), true);
  // 30 quick requests and 30 slow ones: the 30th answer brings the GOAWAY while
  // the slow ones are under way; 40 more follow as it arrives.
  for (int i = 0; i < 60; ++i)
    send("w" + std::to_string(i), "GET", false, "", true, i < 30 ? "/w?delay_ms=1" : "/w?delay_ms=400");
  auto got = answers(30);
  for (int i = 60; i < 100; ++i) send("w" + std::to_string(i), "GET", false, "", true, "/w");
  got.merge(answers(70));
  ASSERT_EQ(got.size(), 100u);
  for (const auto& [id, body] : got) EXPECT_EQ(body, "") << id;  // an empty body, not an error
  EXPECT_GE(connections(), 2);
}

// A stream whose target stops reading fills its own window, never the
// connection's: the streams beside it on the shared connection go on.
TEST_F(TargetReuseHTTP2, AStreamWhoseTargetStopsReadingHoldsUpNoOther) {
  H2Target target;
  start(target.url(), true);
  openGRPC("held", "/svc/Upload?grpc=1&hold=1", false);
  const std::string piece(64 << 10, 'h');
  for (int i = 0; i < 16; ++i) sendGRPC("held", piece, false);  // far beyond its window
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 20; ++i) {
    openGRPC("g" + std::to_string(i), "/svc/Unary?grpc=1", false);
    sendGRPC("g" + std::to_string(i), body, true);
    send("p" + std::to_string(i), "POST", false, body, true);
  }
  auto got = answers(40, 20s);
  ASSERT_EQ(got.size(), 40u);
  for (const auto& [id, end] : got) {
    EXPECT_TRUE(end == (id[0] == 'g' ? "close" : body)) << id << ": " << end.substr(0, 200);
    EXPECT_EQ(via_[id], "1") << id;
  }
  EXPECT_EQ(connections(), 1);
  // Still open and unanswered, until the gateway closes it.
  protocol::GRPCStreamClose close;
  close.request_id = "held";
  gateway_.sendText(protocol::encode(close));
}

// The gateway's close cancels a stream at once, also while its earlier data waits
// for a target that does not read it.
TEST_F(TargetReuseHTTP2, ACloseCancelsAStreamWhoseDataWaitsForTheTarget) {
  H2Target target;
  start(target.url(), false);
  openGRPC("held", "/svc/Upload?grpc=1&hold=1", false);
  sendGRPC("held", std::string(256 << 10, 'h'), false);  // beyond the stream's window
  std::this_thread::sleep_for(200ms);
  const auto closedAt = std::chrono::steady_clock::now();
  protocol::GRPCStreamClose close;
  close.request_id = "held";
  gateway_.sendText(protocol::encode(close));
  std::string final;
  while (auto msg = gateway_.next(5s)) {
    if (msg->type != "grpc_stream_error") continue;
    auto e = protocol::decode<protocol::ErrorMessage>(msg->payload);
    if (e->error_code.starts_with("TARGET_GRPC_")) {
      final = e->message;
      break;
    }
  }
  EXPECT_THAT(final, HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 3s);
}

// A stream whose target never reads holds only its own data messages: a request behind
// them is answered at once, and past its bound the stream ends with the write failure.
// Several such streams at once hold the control connection's reader until their time
// limit ends them; that wait is the agent's own, not the gateway's silence.
TEST_F(TargetReuseHTTP2, StalledStreamsHoldOnlyThemselvesUntilSeveralAreBehind) {
  H2Target target;
  start(target.url(), false, R"("heartbeat_seconds":1,"request_timeout_seconds":8)");
  const std::string piece(1 << 20, 'h');
  openGRPC("held", "/svc/Upload?grpc=1&hold=1", false);
  for (int i = 0; i < 12; ++i) sendGRPC("held", piece, false);
  auto sentAt = std::chrono::steady_clock::now();
  send("after", "GET", false, "", true, "/stats");
  auto got = answers(1);
  EXPECT_TRUE(got.count("after")) << "no answer behind the held stream";
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 4s);

  for (int i = 0; i < 8; ++i) sendGRPC("held", piece, false);
  std::optional<protocol::ErrorMessage> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto msg = gateway_.nextOfType("grpc_stream_error", 10s);
    if (!msg) break;
    auto e = protocol::decode<protocol::ErrorMessage>(msg->payload);
    if (e->request_id == "held" && e->error_code == "GRPC_STREAM_WRITE_FAILED") failure = *e;
  }
  ASSERT_TRUE(failure) << "the stream past its bound did not end";
  EXPECT_EQ(failure->message, "grpc: target is not reading: more than 16 MiB waiting to be written");

  for (int stream = 0; stream < 5; ++stream) {
    std::string id = "several-" + std::to_string(stream);
    openGRPC(id, "/svc/Upload?grpc=1&hold=1", false);
    for (int i = 0; i < 12; ++i) sendGRPC(id, piece, false);
  }
  send("later", "GET", false, "", true, "/stats");
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    auto msg = gateway_.nextOfType("http_response", 20s);
    if (!msg) break;
    answered = protocol::decode<protocol::HTTPResponse>(msg->payload)->request_id == "later";
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(logs_.count("connection ended"), 0u);
  EXPECT_EQ(gateway_.connections(), 1);
}

// A target that breaks the protocol (here DATA on stream 0, after its SETTINGS) and
// then stays silent: the agent answers with GOAWAY, and the connection is over at
// once for its streams and for later requests, which get a new one.
TEST_F(TargetReuse, AnHTTP2ConnectionErrorEndsTheConnectionAtOnce) {
  using namespace std::string_literals;
  const std::string settings = "\0\0\0\x04\0\0\0\0\0"s;
  const std::string dataOnStreamZero = "\0\0\x03\0\0\0\0\0\0abc"s;
  TCPTargetServer broken({.mode = TCPTargetOptions::Mode::stall, .greeting = settings + dataOnStreamZero});
  start(broken.url("http"), true, R"("request_timeout_seconds":20)");
  for (std::string id : {"first", "second"}) {
    const auto sentAt = std::chrono::steady_clock::now();
    send(id, "GET", false, "", true);
    auto got = answers(1);
    EXPECT_THAT(got[id], HasSubstr("error TARGET_UNREACHABLE")) << id;
    EXPECT_THAT(got[id], HasSubstr("the target broke the protocol")) << id;
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 5s) << id;
    EXPECT_TRUE(broken.accept()) << id << ": its own connection";
  }
}

// A shared connection being opened serves whoever waits for it, and nobody's own
// cancellation fails anyone else: a cancelled waiter leaves it to the others, and
// when its opener is cancelled the waiters open another one.
TEST_F(TargetReuseHTTP2, ACancelledStreamFailsNoOtherExchangeOnAConnectionBeingOpened) {
  for (bool cancelOpener : {false, true}) {
    H2Target target({"--settings-delay", "1000"});
    agent_.reset();  // a new agent: no connection is shared yet
    start(target.url(), true);
    const std::string request = cancelOpener ? "waiting-request" : "opening-request";
    const std::string stream = cancelOpener ? "opening-stream" : "waiting-stream";
    if (cancelOpener) openGRPC(stream, "/svc/Unary?grpc=1", false);
    send(request, "GET", false, "", true);
    if (!cancelOpener) openGRPC(stream, "/svc/Unary?grpc=1", false);
    std::this_thread::sleep_for(300ms);  // both wait for the target's SETTINGS
    protocol::GRPCStreamClose close;
    close.request_id = stream;
    gateway_.sendText(protocol::encode(close));
    auto got = answers(2, 10s);
    EXPECT_EQ(got[request], "");  // the echo of its empty body, not an error
    EXPECT_THAT(got[stream], HasSubstr("context canceled"));
  }
}

// The target drops one of two shared connections: each stream on it fails with
// its own record, in the code of its kind and phase; those on the other complete.
TEST_F(TargetReuseHTTP2, ADroppedConnectionFailsOnlyTheStreamsOnIt) {
  H2Target target({"--max-streams", "10", "--drop-first-after", "300"});
  start(target.url(), true);
  struct Kind {
    std::string prefix;
    bool grpc;
    bool earlyHead;  // the response head arrives before the drop
    std::string failure;
  };
  const std::vector<Kind> kinds = {
      {"ge", true, true, "TARGET_GRPC_READ_FAILED"},
      {"gl", true, false, "TARGET_GRPC_UNREACHABLE"},
      {"he", false, true, "READ_RESPONSE_FAILED"},
      {"hl", false, false, "TARGET_UNREACHABLE"},
  };
  for (int i = 0; i < 5; ++i) {
    for (const Kind& k : kinds) {
      const std::string id = k.prefix + std::to_string(i);
      const std::string path = "/" + id + "?delay_ms=1500" + (k.earlyHead ? "&early_head=1" : "");
      if (k.grpc) {
        openGRPC(id, path + "&grpc=1");
      } else {
        send(id, "POST", false, "body of " + id, true, path);
      }
    }
  }
  auto got = answers(20, 20s);
  ASSERT_EQ(got.size(), 20u);
  size_t failed = 0;
  for (const Kind& k : kinds) {
    for (int i = 0; i < 5; ++i) {
      const std::string id = k.prefix + std::to_string(i);
      const std::string& end = got[id];
      if (end.starts_with("error ")) {
        ++failed;
        EXPECT_THAT(end, StartsWith("error " + k.failure + ": ")) << id;
        if (k.grpc && k.earlyHead) EXPECT_EQ(via_[id], "1") << id;
      } else {
        EXPECT_EQ(end, k.grpc ? "close" : "body of " + id) << id;
        EXPECT_NE(via_[id], "1") << id;
      }
    }
  }
  // The first connection held at most the target's limit; the rest went elsewhere.
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 10u);
  EXPECT_GE(connections(), 2);
}

TEST_F(TargetReuseHTTP2, WithoutTheKeyEveryRequestAndStreamOpensItsOwnConnection) {
  H2Target target;
  start(target.url(), false);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "n" + std::to_string(i);
    send(id, "GET", false, "", true);
    ASSERT_EQ(answers(1)[id], "");  // the echo of an empty body
  }
  for (int i = 0; i < 10; ++i) openGRPC("ng" + std::to_string(i), "/svc/Unary?grpc=1");
  auto ends = answers(10, 20s);
  for (const auto& [id, end] : ends) EXPECT_EQ(end, "close") << id;
  EXPECT_EQ(stats(), "connections=20 max_streams=1");
}

}  // namespace
}  // namespace corvane::testing
