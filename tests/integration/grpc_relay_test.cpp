// gRPC streams end to end: fake gateway -> agent -> a Python gRPC server
// (python3-grpcio, raw-bytes handlers) in cleartext and over TLS, and nghttpd for
// answers that are not gRPC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "agent/agent.hpp"
#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/nghttpd_server.hpp"
#include "fixtures/tls_test_cert.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A gRPC length-prefixed message.
std::string frame(std::string_view payload) {
  // Five header bytes: a zero flag byte, then the payload length as 4 big-endian bytes. For
  // "hello" the header is 00 00 00 00 05, followed by the five letters.
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(payload);
  return out;
}

std::vector<std::string> unframe(std::string_view data) {
  std::vector<std::string> out;
  // Reads whole messages one after another and ignores the flag byte. A trailing message that is
  // incomplete, or shorter than a header, is dropped without error.
  while (data.size() >= 5) {
    uint32_t n = (static_cast<uint8_t>(data[1]) << 24) | (static_cast<uint8_t>(data[2]) << 16) |
                 (static_cast<uint8_t>(data[3]) << 8) | static_cast<uint8_t>(data[4]);
    if (data.size() < 5 + n) break;
    out.emplace_back(data.substr(5, n));
    data.remove_prefix(5 + n);
  }
  return out;
}

// What the gateway saw of one stream, up to its final message.
struct StreamLog {
  // Message types in arrival order, for the exact-sequence checks.
  std::vector<std::string> types;
  protocol::GRPCStreamOpenOK openOK;
  // The decoded payloads of every data message, joined together; dataSizes keeps each message's
  // own size.
  std::string data;
  std::vector<size_t> dataSizes;
  protocol::ListMap trailers;
  protocol::ErrorMessage error;        // the last error
  std::vector<std::string> errorCodes;  // every error, in order
};

class GRPCRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too, so every test in this fixture needs python3.
    if (!ExternalServer::installed("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "agent log: " << line;
    }
  }

  void start(const std::string& target, const std::string& extra = "") {
    // `extra` is passed into the agent's JSON config, as with the request timeout below.
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url(), target, extra));
    // Waiting for the agent's auth message means the streams sent afterwards find the agent
    // connected.
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  void startGRPCServer(bool tls) {
    std::vector<std::string> extra;
    // The certificate and key paths are passed as extra arguments to the Python server.
    if (tls) extra = {testCertificate().certFile, testCertificate().keyFile};
    grpc_ = std::make_unique<ExternalServer>(pythonServer("grpc_test_server.py", extra));
  }
  std::string grpcURL(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(grpc_->port());
  }

  static protocol::GRPCStreamOpen open(std::string id, std::string method) {
    protocol::GRPCStreamOpen o;
    o.request_id = std::move(id);
    o.method = "POST";
    o.path = "/test.Echo/" + method;
    // content-type and "te: trailers" are the request headers a gRPC call carries; the path names
    // the test service method.
    o.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
    o.upstream_h2c = true;
    return o;
  }
  void send(const protocol::GRPCStreamOpen& o) { gateway_.sendText(protocol::encode(o)); }
  void data(const std::string& id, std::string_view bytes, bool end = false) {
    protocol::GRPCStreamData d;
    d.request_id = id;
    d.data_base64 = protocol::base64::encode(bytes);
    d.end_stream = end;
    gateway_.sendText(protocol::encode(d));
  }
  void rawData(const std::string& id, const std::string& base64, bool end = false) {
    // Hand-written JSON, so the base64 field can hold text that base64::encode would never
    // produce; end_stream appears only when set.
    gateway_.sendText(R"({"type":"grpc_stream_data","request_id":")" + id + R"(","data_base64":")" + base64 + "\"" +
                      (end ? R"(,"end_stream":true)" : "") + "}");
  }
  void close(const std::string& id) {
    protocol::GRPCStreamClose c;
    c.request_id = id;
    gateway_.sendText(protocol::encode(c));
  }

  // Collects the stream's messages until its close or error (errors of other
  // kinds that do not end the stream are collected too, up to `extraErrors`).
  StreamLog collect(const std::string& id, std::chrono::milliseconds timeout = 15s, int extraErrors = 0) {
    StreamLog log;
    // A single deadline covers the whole collection, and each wait gets only the time left.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto msg = gateway_.next(left);
      if (!msg) break;
      // Messages of other kinds, and those for other request ids, are skipped rather than ending
      // the collection.
      if (!msg->type.starts_with("grpc_stream")) continue;
      auto env = protocol::decodeEnvelope(msg->payload);
      if (!env || env->request_id != id) continue;
      log.types.push_back(msg->type);
      if (msg->type == "grpc_stream_open_ok") log.openOK = protocol::decode<protocol::GRPCStreamOpenOK>(msg->payload).value();
      if (msg->type == "grpc_stream_data") {
        auto d = protocol::decode<protocol::GRPCStreamData>(msg->payload);
        auto bytes = protocol::base64::decode(d->data_base64);
        log.data += *bytes;
        log.dataSizes.push_back(bytes->size());
        // No data message may carry end_stream; the end of a stream shows up only as trailers, a
        // close, or an error.
        EXPECT_FALSE(d->end_stream);
      }
      if (msg->type == "grpc_stream_trailers") log.trailers = protocol::decode<protocol::GRPCStreamTrailers>(msg->payload)->trailers;
      if (msg->type == "grpc_stream_error") {
        log.error = protocol::decode<protocol::ErrorMessage>(msg->payload).value();
        log.errorCodes.push_back(log.error.error_code);
        // With extraErrors = 1, the first error continues (1 becomes 0) and the second ends the
        // loop (0 becomes -1).
        if (extraErrors-- > 0) continue;
        break;
      }
      if (msg->type == "grpc_stream_close") break;
    }
    return log;
  }

  bool registryEmpties(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Polls the agent's session registry from the test thread, yielding between checks, until it
    // is empty or the time runs out.
    while (agent_->agent().grpcSessions().size() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Destroyed in reverse order: grpc_, then agent_, then logs_, then gateway_, so the agent stops
  // while the fake gateway still exists.
  FakeGateway gateway_;
  LogCapture logs_;
  std::unique_ptr<InProcessAgent> agent_;
  std::unique_ptr<ExternalServer> grpc_;
};

TEST_F(GRPCRelay, UnaryCallEndsWithTrailersThenClose) {
  startGRPCServer(false);
  start(grpcURL("https"));  // upstream_h2c turns https:// into cleartext
  send(open("u1", "Unary"));
  data("u1", frame("hello"), true);
  StreamLog log = collect("u1");
  // A unary call must produce exactly this sequence, ending with a close after the trailers.
  EXPECT_THAT(log.types, ElementsAre("grpc_stream_open_ok", "grpc_stream_data", "grpc_stream_trailers", "grpc_stream_close"));
  // The request sent lowercase names, but the reply headers are read back with capitalised names.
  EXPECT_EQ(log.openOK.headers["Content-Type"], "application/grpc");
  // The Unary handler answers with the payload reversed: "hello" becomes "olleh".
  EXPECT_THAT(unframe(log.data), ElementsAre("olleh"));
  EXPECT_THAT(log.trailers["Grpc-Status"], ElementsAre("0"));
  // A trailer with two values keeps both values, in order.
  EXPECT_THAT(log.trailers["X-Custom"], ElementsAre("one", "two"));
  EXPECT_TRUE(registryEmpties());
}

TEST_F(GRPCRelay, BidirectionalStreamKeepsEveryMessageInOrder) {
  startGRPCServer(false);
  start(grpcURL());
  send(open("b1", "Bidi"));
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    // Message i carries i*37 padding bytes. The hundred framed messages total 184,640 bytes, so at
    // 32,768 bytes per data message the reply needs at least six of them.
    sent.push_back("message-" + std::to_string(i) + std::string(i * 37, 'x'));
    data("b1", frame(sent.back()));
  }
  // An empty payload with end set finishes the request body without adding a message.
  data("b1", "", true);
  StreamLog log = collect("b1", 30s);
  ASSERT_FALSE(log.types.empty());
  EXPECT_EQ(log.types.front(), "grpc_stream_open_ok");
  EXPECT_EQ(log.types.back(), "grpc_stream_close");
  EXPECT_EQ(unframe(log.data), sent);
  for (size_t n : log.dataSizes) EXPECT_LE(n, 32768u);
}

TEST_F(GRPCRelay, TrailersOnlyAnswerGivesOpenOKThenClose) {
  startGRPCServer(false);
  start(grpcURL());
  send(open("f1", "Fail"));
  data("f1", frame("x"), true);
  StreamLog log = collect("f1");
  EXPECT_THAT(log.types, ElementsAre("grpc_stream_open_ok", "grpc_stream_close"));
  // A trailers-only answer puts its status and message in the open_ok headers, with no data or
  // trailers message.
  EXPECT_EQ(log.openOK.headers["Grpc-Status"], "5");
  EXPECT_EQ(log.openOK.headers["Grpc-Message"], "nope");
}

TEST_F(GRPCRelay, WorksOverTLSWithALPN) {
  startGRPCServer(true);
  start(grpcURL("https"));
  auto o = open("t1", "Unary");
  // Turning h2c off makes the agent speak TLS to the https target; skipping verification lets it
  // accept the test certificate.
  o.upstream_h2c = false;
  o.target_tls_insecure_skip_verify = true;
  send(o);
  data("t1", frame("abc"), true);
  StreamLog log = collect("t1");
  EXPECT_THAT(log.types, ElementsAre("grpc_stream_open_ok", "grpc_stream_data", "grpc_stream_trailers", "grpc_stream_close"));
  EXPECT_THAT(unframe(log.data), ElementsAre("cba"));
}

TEST_F(GRPCRelay, DataMessageErrorsLeaveTheStreamRunning) {
  startGRPCServer(false);
  start(grpcURL());
  // Data for an id that was never opened is answered with an error under that same id.
  data("nobody", "x");
  StreamLog missing = collect("nobody");
  EXPECT_EQ(missing.error.error_code, "GRPC_STREAM_NOT_FOUND");
  EXPECT_EQ(missing.error.message, "grpc stream session not found");

  send(open("d1", "Bidi"));
  data("d1", frame("one"));
  // The invalid base64 is reported but its end_stream is not acted on, so "two" is still accepted
  // as part of the body.
  rawData("d1", "***", true);  // not base64: reported, end_stream not acted on
  data("d1", frame("two"), true);
  data("d1", frame("late"));  // after the end of the body
  StreamLog log = collect("d1", 15s, 2);
  // The error for the late write can arrive after the close that ended collect, so it is fetched
  // separately.
  if (log.errorCodes.size() < 2) {  // the late write may fail after the stream closed
    auto late = gateway_.nextOfType("grpc_stream_error");
    ASSERT_TRUE(late);
    log.errorCodes.push_back(protocol::decode<protocol::ErrorMessage>(late->payload)->error_code);
  }
  EXPECT_THAT(log.types, ::testing::Contains("grpc_stream_close"));
  EXPECT_THAT(unframe(log.data), ElementsAre("one", "two"));
  // The late data finds the stream either still closing or already gone.
  EXPECT_THAT(log.errorCodes, ElementsAre("INVALID_GRPC_DATA", ::testing::AnyOf("GRPC_STREAM_WRITE_FAILED",
                                                                                "GRPC_STREAM_NOT_FOUND")));
}

TEST_F(GRPCRelay, InvalidTargetOpensNothing) {
  start("http://127.0.0.1:9");
  auto o = open("bad", "Unary");
  // The unclosed bracket makes the URL unparseable, so no session is created, and the data below
  // finds no stream.
  o.target_url = "http://[::1";
  send(o);
  StreamLog log = collect("bad");
  EXPECT_EQ(log.error.error_code, "INVALID_TARGET");
  EXPECT_THAT(log.error.message, HasSubstr("missing ']' in host"));
  data("bad", "x");
  StreamLog after = collect("bad");
  EXPECT_EQ(after.error.error_code, "GRPC_STREAM_NOT_FOUND");

  auto cleartext = open("plain", "Unary");
  cleartext.upstream_h2c = false;  // http:// without h2c is refused by the HTTP/2 client
  send(cleartext);
  StreamLog refused = collect("plain");
  EXPECT_EQ(refused.error.error_code, "TARGET_GRPC_UNREACHABLE");
  EXPECT_THAT(refused.error.message, HasSubstr("unsupported protocol scheme \"http\""));
  // None of the failed opens may leave a session behind.
  EXPECT_TRUE(registryEmpties());
}

TEST_F(GRPCRelay, APathNeverLeadsToAnotherHost) {
  startGRPCServer(false);
  start("http://127.0.0.1");
  const std::string port = std::to_string(grpc_->port());
  // Each path, joined to its base, would reach the real gRPC server's port, so anything but a
  // refusal would show a relay to another host.
  const std::pair<std::string, std::string> cases[] = {
      {"", ":" + port + "/test.Echo/Unary"},                           // another port
      {"http://127.0.0.1:9", "@127.0.0.1:" + port + "/test.Echo/Unary"},  // host turned into user information
  };
  int n = 0;
  for (const auto& [base, path] : cases) {
    std::string id = "path" + std::to_string(n++);
    auto o = open(id, "Unary");
    o.target_url = base;
    o.path = path;
    send(o);
    data(id, frame("hello"), true);
    // One extra error is allowed because the data sent after the refused open draws NOT_FOUND.
    StreamLog log = collect(id, 15s, 1);
    EXPECT_THAT(log.types, ElementsAre("grpc_stream_error", "grpc_stream_error")) << path;
    EXPECT_THAT(log.errorCodes, ElementsAre("INVALID_TARGET", "GRPC_STREAM_NOT_FOUND")) << path;
  }
}

TEST_F(GRPCRelay, NonGRPCAnswersQuoteTheStartOfTheBody) {
  if (!NghttpdServer::installed()) GTEST_SKIP() << "nghttpd is not installed";
  NghttpdServer web(false, {{"page.html", std::string(5000, 'p')}});
  start(web.url(""));
  auto page = open("ct", "x");
  page.method = "GET";
  page.path = "/page.html";
  send(page);
  data("ct", "", true);  // nghttpd answers once the request has ended
  StreamLog wrongType = collect("ct");
  EXPECT_EQ(wrongType.error.error_code, "TARGET_GRPC_BAD_CONTENT_TYPE");
  // The 5000-byte body is quoted only up to its first 2048 bytes.
  EXPECT_EQ(wrongType.error.message, "upstream content-type=\"text/html\" body=\"" + std::string(2048, 'p') + "\"");

  auto missing = open("st", "x");
  missing.method = "GET";
  missing.path = "/missing";
  send(missing);
  data("st", "", true);
  StreamLog notFound = collect("st");
  EXPECT_EQ(notFound.error.error_code, "TARGET_GRPC_BAD_STATUS");
  EXPECT_THAT(notFound.error.message, ::testing::StartsWith("upstream status=404 body=\""));
  EXPECT_TRUE(registryEmpties());
}

TEST_F(GRPCRelay, CloseDuringRelayAndTheTimeLimitEndTheStream) {
  startGRPCServer(false);
  // request_timeout_seconds is added to the agent config, limiting each stream to two seconds.
  start(grpcURL(), "\"request_timeout_seconds\":2");
  send(open("s1", "Slow"));
  data("s1", frame("go"), true);
  // Wait for the first message, then close from the gateway.
  StreamLog first;
  // Up to two data messages are awaited, so the close below arrives while the Slow reply is still
  // being read.
  for (int i = 0; i < 2 && first.data.empty(); ++i) {
    auto msg = gateway_.nextOfType("grpc_stream_data");
    if (msg) first.data = msg->payload;
  }
  ASSERT_FALSE(first.data.empty());
  close("s1");
  StreamLog closed = collect("s1");
  EXPECT_EQ(closed.error.error_code, "TARGET_GRPC_READ_FAILED");
  EXPECT_THAT(closed.error.message, HasSubstr("context canceled"));

  send(open("s2", "Slow"));
  data("s2", frame("go"), true);
  auto started = std::chrono::steady_clock::now();
  StreamLog limited = collect("s2");
  EXPECT_EQ(limited.error.error_code, "TARGET_GRPC_READ_FAILED");
  EXPECT_EQ(limited.error.message, "timeout of 2s exceeded while reading body");
  // The six-second bound shows the two-second limit ended the stream well before collect's own
  // 15-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_TRUE(registryEmpties());
}

TEST_F(GRPCRelay, DroppedControlConnectionEndsEveryStream) {
  startGRPCServer(false);
  start(grpcURL());
  send(open("x1", "Slow"));
  data("x1", frame("go"), true);
  send(open("x2", "Bidi"));
  data("x2", frame("hi"));
  // One data message is awaited per stream, so both sessions are open when the registry is
  // checked.
  ASSERT_TRUE(gateway_.nextOfType("grpc_stream_data"));
  ASSERT_TRUE(gateway_.nextOfType("grpc_stream_data"));
  EXPECT_EQ(agent_->agent().grpcSessions().size(), 2u);
  // Dropping the control connection must clear every session, including the bidirectional stream
  // that was never ended.
  gateway_.drop();
  EXPECT_TRUE(registryEmpties());
}

}  // namespace
}  // namespace corvane::testing
