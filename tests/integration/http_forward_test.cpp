// "http_request" end to end: fake gateway -> agent -> a target on loopback
// (in-process HTTP/1.1 and HTTPS servers, nghttpd for HTTP/2).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "fixtures/agent_harness.hpp"
#include "fixtures/external_server.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gzip_encode.hpp"
#include "fixtures/http1_test_server.hpp"
#include "fixtures/nghttpd_server.hpp"
#include "fixtures/tcp_target.hpp"
#include "fixtures/tls_test_cert.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"
#include "support/patterned_bytes.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The one answer to an http_request: a response or an error.
struct Answer {
  std::string type;
  std::string payload;
  protocol::HTTPResponse response;
  protocol::ErrorMessage error;
  std::string body;  // decoded body_base64
};

class Forwarding : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "agent log: " << line;
    }
  }

  void start(const std::string& target, const std::string& extra = "") {
    // Builds the agent from the gateway URL, the default target and any extra JSON config text,
    // then waits for its first "auth" message; the ASSERT returns from start() early, so callers
    // must not assume the agent is connected when it fails.
    agent_ = std::make_unique<InProcessAgent>(configJSON(gateway_.url(), target, extra), /*debug=*/true);
    ASSERT_TRUE(gateway_.nextOfType("auth"));
  }

  static protocol::HTTPRequest request(std::string id, std::string path) {
    protocol::HTTPRequest r;
    r.request_id = std::move(id);
    r.method = "GET";
    r.scheme = "https";
    r.host = "public.example";
    r.path = std::move(path);
    return r;
  }

  // Sends the request as one encoded text message and returns the first http_response or
  // http_error that follows, which is not checked against r.request_id.
  std::optional<Answer> ask(const protocol::HTTPRequest& r, std::chrono::milliseconds timeout = 10s) {
    gateway_.sendText(protocol::encode(r));
    return nextAnswer(timeout);
  }

  // Skips every message that is not an HTTP answer and recomputes the remaining wait on each pass,
  // so the whole call never waits longer than timeout in total.
  std::optional<Answer> nextAnswer(std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto msg = gateway_.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!msg) break;
      if (msg->type != "http_response" && msg->type != "http_error") continue;
      Answer a;
      a.type = msg->type;
      a.payload = msg->payload;
      if (a.type == "http_response") {
        auto r = protocol::decode<protocol::HTTPResponse>(msg->payload);
        // A payload that does not decode fails the test, but an Answer with default fields is
        // still returned so the caller can print a->payload.
        EXPECT_TRUE(r.ok());
        if (r) a.response = *r;
        // A body that is not valid base64 leaves a.body empty rather than failing here.
        auto body = protocol::base64::decode(a.response.body_base64);
        if (body) a.body = *body;
      } else {
        auto e = protocol::decode<protocol::ErrorMessage>(msg->payload);
        EXPECT_TRUE(e.ok());
        if (e) a.error = *e;
      }
      return a;
    }
    return std::nullopt;
  }

  FakeGateway gateway_;
  LogCapture logs_;
  std::unique_ptr<InProcessAgent> agent_;
};

// Wraps the raw HTTP/1.1 text built by rawResponse into a single scripted reply for
// HTTP1TestServer.
ScriptedReply reply(int status, const FieldList& headers, std::string_view body) {
  return {rawResponse(status, headers, body)};
}

TEST_F(Forwarding, SendsTheGatewaysRequestAndAnswersWithTheWholeResponse) {
  HTTP1TestServer target([](const ReceivedRequest&) {
    // Two Set-Cookie headers that differ only in letter case check that both reach headers_multi
    // under one name.
    return reply(201, {{"Set-Cookie", "a=1"}, {"Server", "t"}, {"set-cookie", "b=2"}}, "created");
  });
  start(target.url("/"));
  auto r = request("r1", "/api/items?page=2");
  r.method = "POST";
  // Host, Connection and Content-Length come from the gateway but must not reach the target as
  // sent, and the forged tunnel id and X-Forwarded-* values must be replaced by the agent's own.
  r.headers = {{"HOST", "evil"},           {"Connection", "close"},   {"Content-Length", "999"},
               {"X-Trace", "a"},           {"X-Single", "s"},         {"X-Tunnel-Request-Id", "forged"},
               {"x-forwarded-host", "no"}, {"X-Forwarded-Proto", "no"}};
  // The multi-value x-trace list replaces the single "a", while an empty list for X-Single leaves
  // the single value "s" in place.
  r.headers_multi = {{"x-trace", {"b", "c"}}, {"X-Single", {}}};
  r.body_base64 = protocol::base64::encode("payload");
  auto a = ask(r);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->type, "http_response") << a->payload;
  EXPECT_EQ(a->response.request_id, "r1");
  EXPECT_EQ(a->response.status, 201);
  // headers holds one value per name: Content-Length is the length of "created" (7), and
  // Set-Cookie keeps its first value, a=1.
  EXPECT_THAT(a->response.headers, ElementsAre(Pair("Content-Length", "7"), Pair("Server", "t"), Pair("Set-Cookie", "a=1")));
  EXPECT_THAT(a->response.headers_multi["Set-Cookie"], ElementsAre("a=1", "b=2"));
  EXPECT_TRUE(a->response.trailers.empty());
  // With no trailers from the target, the encoded message carries no "trailers" key at all, not
  // even an empty object.
  EXPECT_THAT(a->payload, ::testing::Not(HasSubstr("\"trailers\"")));
  EXPECT_EQ(a->body, "created");

  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  const ReceivedRequest& in = got[0];
  EXPECT_EQ(in.method, "POST");
  EXPECT_EQ(in.target, "/api/items?page=2");
  // Host is rewritten to the target's own address and port, whatever the gateway put in its Host
  // header.
  EXPECT_EQ(in.headerValues("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(target.port())});
  EXPECT_EQ(in.headerValues("Content-Length"), std::vector<std::string>{"7"});
  EXPECT_TRUE(in.headerValues("Connection").empty());
  EXPECT_THAT(in.headerValues("X-Trace"), ElementsAre("b", "c"));
  EXPECT_THAT(in.headerValues("X-Single"), ElementsAre("s"));
  EXPECT_THAT(in.headerValues("X-Tunnel-Request-Id"), ElementsAre("r1"));
  EXPECT_THAT(in.headerValues("X-Forwarded-Host"), ElementsAre("public.example"));
  EXPECT_THAT(in.headerValues("X-Forwarded-Proto"), ElementsAre("https"));
  EXPECT_EQ(in.body, "payload");

  std::string base = target.url("");
  // body=12 is the length of the base64 text, since "payload" has 7 bytes and encodes to 12
  // characters with padding.
  EXPECT_TRUE(logs_.waitFor("[debug] http_request start request_id=r1 method=POST target=" + base +
                            "/api/items?page=2 host=public.example body=12"));
  EXPECT_TRUE(logs_.waitFor("[debug] http_request response request_id=r1 method=POST target=" + base +
                            "/api/items?page=2 final_url=" + base +
                            "/api/items?page=2 status=201 status_text=\"201 X\" proto=HTTP/1.1 header_count=3 "
                            "content_length=7 content_length_header=\"7\" content_type=\"\" content_encoding=\"\" "
                            "transfer_encoding=\"\" server=\"t\" location=\"\" close=false uncompressed=false"));
  EXPECT_TRUE(logs_.waitFor("[debug] http_request body_ok request_id=r1 method=POST target=" + base +
                            "/api/items?page=2 final_url=" + base + "/api/items?page=2 status=201 bytes=7"));
  EXPECT_TRUE(logs_.waitFor("[debug] http_request forwarded request_id=r1 method=POST target=" + base +
                            "/api/items?page=2 final_url=" + base + "/api/items?page=2 status=201 bytes=7"));
}

TEST_F(Forwarding, EmptyPartsStayEmpty) {
  HTTP1TestServer target([](const ReceivedRequest&) { return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  start("http://unused.invalid");
  auto r = request("r2", "");
  // Surrounding spaces in target_url are trimmed before use, and an empty path is sent as "/".
  r.target_url = "  " + target.url("/") + "  ";
  r.host = "";
  auto a = ask(r);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->type, "http_response") << a->payload;
  // The exact payload shows that empty trailers, headers_multi and body leave out those keys,
  // while headers and body_base64 stay as {} and "".
  EXPECT_EQ(a->payload, "{\"type\":\"http_response\",\"request_id\":\"r2\",\"status\":204,\"headers\":{},\"body_base64\":\"\"}\n");
  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/");
  // With no body, no Content-Length is sent, and an empty host still gives an empty
  // X-Forwarded-Host header.
  EXPECT_TRUE(got[0].headerValues("Content-Length").empty());
  EXPECT_THAT(got[0].headerValues("X-Forwarded-Host"), ElementsAre(""));
}

// The gateway picks the target; the path only names something on it.
TEST_F(Forwarding, APathNeverLeadsToAnotherHost) {
  HTTP1TestServer target([](const ReceivedRequest&) { return reply(200, {}, "target"); });
  HTTP1TestServer secret([](const ReceivedRequest&) { return reply(200, {}, "secret"); });
  start(target.url(""));
  const std::string port = std::to_string(secret.port());
  struct Case {
    std::string targetURL;  // "" for the configured one
    std::string path;
  };
  // Each refused path, once joined to its target URL, would put userinfo, a port or a host into
  // the authority or skip the leading slash; the agent must reject each one before connecting.
  const Case refused[] = {
      {"", "@127.0.0.1:" + port + "/secret"},
      {"", "@[::1]:" + port + "/secret"},
      {"", "\\@127.0.0.1:" + port + "/secret"},
      {"", "%40127.0.0.1:" + port + "/secret"},
      {"http://127.0.0.1", ":" + port + "/secret"},
      {"http:", "//127.0.0.1:" + port + "/secret"},
      {"", "secret"},
  };
  int n = 0;
  for (const auto& c : refused) {
    auto r = request("refused" + std::to_string(n++), c.path);
    r.target_url = c.targetURL;
    auto a = ask(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, "http_error") << c.path << " reached " << a->body;
    EXPECT_EQ(a->error.error_code, "INVALID_REQUEST") << c.path;
    EXPECT_THAT(a->error.message, HasSubstr("invalid path")) << c.path;
  }
  // Paths that only look like another host stay on the target.
  for (std::string path : {"//127.0.0.1:" + port + "/secret", "/@127.0.0.1:" + port + "/secret",
                           "?next=@127.0.0.1:" + port + "/secret"}) {
    // These paths begin with "/" or "?", so they stay in the path or query of the configured
    // target.
    auto a = ask(request("kept" + std::to_string(n++), path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "target") << path;
  }
  // The secret server must never have been connected to, even by the refused cases.
  EXPECT_EQ(secret.connections(), 0u);
  ASSERT_EQ(target.requests().size(), 3u);
  // A path that begins with "?" is sent as a query on "/".
  EXPECT_EQ(target.requests()[2].target, "/?next=@127.0.0.1:" + port + "/secret");
}

TEST_F(Forwarding, RedirectsTrailersAndGzipPassAsTheTargetSentThem) {
  const std::string text(5000, 'g');
  HTTP1TestServer target([&](const ReceivedRequest& r) {
    // The Location points at port 1, so a redirect that was followed would show up as a failure
    // instead of the 302.
    if (r.target == "/redirect") return reply(302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, "");
    if (r.target == "/gzip") return reply(200, {{"Content-Encoding", "gzip"}}, gzipEncode(text));
    // Chunked body "abc" followed by a repeated X-Sum trailer, which must come back as one name
    // with both values in order.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Sum: 2\r\n\r\n"};
  });
  start(target.url(""));
  auto redirect = ask(request("a", "/redirect"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->response.status, 302);
  EXPECT_EQ(redirect->response.headers["Location"], "http://127.0.0.1:1/elsewhere");

  auto chunked = ask(request("b", "/chunked"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abc");
  EXPECT_THAT(chunked->response.trailers, ElementsAre(Pair("X-Sum", ElementsAre("1", "2"))));
  EXPECT_FALSE(chunked->response.headers.contains("Transfer-Encoding"));
  // With no Content-Length, the log records -1 and an empty header value.
  EXPECT_TRUE(logs_.waitFor("content_length=-1 content_length_header=\"\" content_type=\"\" content_encoding=\"\" "
                            "transfer_encoding=\"chunked\""));

  // Without the gateway asking for an encoding, the agent decompresses the gzip body and removes
  // Content-Encoding and Content-Length, because neither fits the decoded bytes any more.
  auto decoded = ask(request("c", "/gzip"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, text);
  EXPECT_FALSE(decoded->response.headers.contains("Content-Encoding"));
  EXPECT_FALSE(decoded->response.headers.contains("Content-Length"));
  EXPECT_TRUE(logs_.waitFor("request_id=c method=GET"));
  EXPECT_TRUE(logs_.waitFor("close=false uncompressed=true"));

  auto asIs = request("d", "/gzip");
  // When the gateway sends its own Accept-Encoding, the compressed bytes and Content-Encoding pass
  // through unchanged.
  asIs.headers = {{"Accept-Encoding", "gzip"}};
  auto raw = ask(asIs);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, gzipEncode(text));
  EXPECT_EQ(raw->response.headers["Content-Encoding"], "gzip");
  // Four requests in all: redirect, chunked and two gzip; a followed redirect would add a fifth.
  EXPECT_EQ(target.requests().size(), 4u);  // the redirect was not followed
}

TEST_F(Forwarding, EveryFailureGetsItsCode) {
  HTTP1TestServer target([](const ReceivedRequest&) { return reply(200, {}, "ok"); });
  HTTP1TestServer tlsTarget([](const ReceivedRequest&) { return reply(200, {}, "tls ok"); }, {.tls = true});
  // A port that was free when chosen and that nothing listens on, so connecting to it is refused.
  uint16_t closedPort = ExternalServer::freePort();
  start(target.url(""));

  auto badBody = request("body", "/");
  badBody.body_base64 = "not base64!";
  auto a = ask(badBody);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error.error_code, "INVALID_BODY");
  EXPECT_THAT(a->error.message, HasSubstr("illegal base64 data at input byte"));

  auto badMethod = request("method", "/");
  badMethod.method = "BAD METHOD";
  a = ask(badMethod);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error.error_code, "INVALID_REQUEST");
  EXPECT_EQ(a->error.message, "net/http: invalid method \"BAD METHOD\"");

  auto badURL = request("url", "/");
  badURL.target_url = "http://[::1";
  a = ask(badURL);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error.error_code, "INVALID_REQUEST");
  EXPECT_EQ(a->error.message, "parse \"http://[::1/\": missing ']' in host");
  // The body, method and URL errors are all caught before any request reaches the target.
  EXPECT_TRUE(target.requests().empty());

  auto closed = request("closed", "/");
  closed.target_url = "http://127.0.0.1:" + std::to_string(closedPort);
  a = ask(closed);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "http_error");
  EXPECT_EQ(a->error.error_code, "TARGET_UNREACHABLE");
  EXPECT_THAT(a->error.message, HasSubstr("Connection refused"));
  EXPECT_TRUE(logs_.waitFor("[debug] http_request failed request_id=closed method=GET target=http://127.0.0.1:" +
                            std::to_string(closedPort) + "/ err=Get "));

  auto h2Cleartext = request("h2", "/");
  // upstream_http2 against the http target fails without opening a connection, as the zero
  // connection count below shows.
  h2Cleartext.upstream_http2 = true;
  a = ask(h2Cleartext);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error.error_code, "TARGET_UNREACHABLE");
  EXPECT_THAT(a->error.message, HasSubstr("unsupported protocol scheme \"http\""));
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(target.connections(), 0u);

  auto selfSigned = request("tls", "/");
  selfSigned.target_url = tlsTarget.url("");
  a = ask(selfSigned);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error.error_code, "TARGET_UNREACHABLE");
  EXPECT_THAT(a->error.message, HasSubstr("certificate"));
  selfSigned.request_id = "tls-skip";
  // The same self-signed target succeeds once verification is turned off for this request only.
  selfSigned.target_tls_insecure_skip_verify = true;
  a = ask(selfSigned);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->type, "http_response") << a->payload;
  EXPECT_EQ(a->body, "tls ok");

  // A message that does not decode is logged and gets no answer.
  gateway_.sendText(R"({"type":"http_request","request_id":"n","headers":{"X":5}})");
  a = ask(request("after", "/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->response.request_id, "after");
  EXPECT_EQ(logs_.count("parse http_request failed: "), 1u);
}

TEST_F(Forwarding, TheTimeLimitCoversHeadAndBody) {
  HTTP1TestServer target([](const ReceivedRequest& r) {
    // /silent sends nothing, and /stalled sends a head promising 10 bytes but only 4 of them.
    if (r.target == "/silent") return ScriptedReply{"", true};
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true};
  });
  start(target.url(""), "\"request_timeout_seconds\":1");
  auto start = std::chrono::steady_clock::now();
  auto silent = ask(request("silent", "/silent"));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->error.error_code, "TARGET_UNREACHABLE");
  EXPECT_THAT(silent->error.message, HasSubstr("timeout of 1s exceeded while awaiting headers"));
  auto stalled = ask(request("stalled", "/stalled"));
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->error.error_code, "READ_RESPONSE_FAILED");
  EXPECT_EQ(stalled->error.message, "timeout of 1s exceeded while reading body");
  // Both 1-second limits together must stay well under 5 seconds, showing that neither timeout
  // waits longer than configured.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logs_.waitFor("[debug] http_request read_body_failed request_id=stalled method=GET"));
}

// A target may answer a large upload before it has read it (413, 401) and read no
// more of it: that answer is the request's answer, not a failure to send.
TEST_F(Forwarding, AnAnswerThatComesBeforeTheWholeBodyIsTheAnswer) {
  // The stall mode never reads, so the 32 MiB upload (33554432 bytes) cannot be fully written, and
  // the 413 arrives while the agent is still sending.
  TCPTargetServer target({.mode = TCPTargetOptions::Mode::stall});  // never reads
  start(target.url("http"), "\"request_timeout_seconds\":5");
  auto upload = request("early", "/upload");
  upload.method = "POST";
  upload.body_base64 = protocol::base64::encode(std::string(32 << 20, 'u'));
  gateway_.sendText(protocol::encode(upload));
  auto conn = target.accept();
  ASSERT_TRUE(conn);
  conn->send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->type, "http_response") << answer->payload;
  EXPECT_EQ(answer->response.status, 413);
  EXPECT_EQ(answer->body, "");

  // A target that reads the whole upload first still gets all of it, over TLS too,
  // and the connection is kept for the next request.
  for (bool tls : {false, true}) {
    HTTP1TestServer reading(
        [](const ReceivedRequest& r) { return reply(200, {}, std::to_string(r.body.size())); }, {.tls = tls});
    // The old agent is destroyed before a new one starts with target_keep_alive, so the two agents
    // never share the gateway.
    agent_.reset();
    start(reading.url(""), "\"target_keep_alive\":true");
    // 8 MiB (8388608 bytes) of patterned data, sent twice, so that the server's byte count and the
    // final comparison can catch lost or reordered data.
    const std::string body = patternedBytes(8 << 20);
    for (const char* id : {"whole", "again"}) {
      auto r = request(id, "/upload");
      r.method = "POST";
      r.target_tls_insecure_skip_verify = tls;
      r.body_base64 = protocol::base64::encode(body);
      auto a = ask(r, 20s);
      ASSERT_TRUE(a) << id;
      ASSERT_EQ(a->type, "http_response") << a->payload;
      EXPECT_EQ(a->body, std::to_string(body.size())) << id;
    }
    ASSERT_EQ(reading.requests().size(), 2u);
    // Compared with == so that a mismatch does not print both 8 MiB strings.
    EXPECT_TRUE(reading.requests()[1].body == body);
    // One connection for both requests shows that the connection was reused after a full upload,
    // over both plain and TLS.
    EXPECT_EQ(reading.connections(), 1u) << (tls ? "tls" : "plain");
  }
}

TEST_F(Forwarding, AnswersAnOversizedBodyWithTheLimit) {
  struct Case {
    size_t bodyBytes;
    std::string want;
  };
  // 96 << 20 is 100663296, so one more byte breaks the body limit; exactly 96 MiB encodes to 4 *
  // 33554432 = 134217728 base64 characters, which is 128 MiB by itself, so the JSON around it
  // exceeds the message limit.
  const Case cases[] = {
      {(96u << 20) + 1, "response body exceeds the limit of 100663296 bytes (96 MiB)"},
      // Within the body's limit, but its base64 alone fills a whole message.
      {96u << 20, "response message exceeds the limit of 134217728 bytes (128 MiB)"},
  };
  std::string big;
  HTTP1TestServer target([&](const ReceivedRequest&) { return reply(200, {}, big); });
  // Time enough for 96 MiB under a sanitizer on a busy machine.
  start(target.url(""), "\"request_timeout_seconds\":200");
  for (const Case& c : cases) {
    big.assign(c.bodyBytes, 'x');
    // The wait here is longer than the agent's 200-second limit, so the agent's own error arrives
    // before the test stops waiting.
    auto a = ask(request("big", "/"), 230s);
    ASSERT_TRUE(a) << c.bodyBytes;
    EXPECT_EQ(a->error.error_code, "READ_RESPONSE_FAILED") << c.bodyBytes;
    EXPECT_EQ(a->error.message, c.want);
  }
}

TEST_F(Forwarding, ChoosesTheProtocolFromTheFlags) {
  HTTP1TestServer target([](const ReceivedRequest&) { return reply(200, {}, "plain http/1.1"); });
  HTTP1TestServer proxy([](const ReceivedRequest&) { return reply(200, {}, "from the proxy"); });
  // The proxy variables are set for the whole process, in which the in-process agent also runs;
  // any use of the proxy would show up in proxy.requests().
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  start("http://unused.invalid");

  // upstream_h2c alone: the https target is spoken to in cleartext HTTP/1.1.
  auto h2cAlone = request("h2c", "/x");
  // An https URL on a plain HTTP/1.1 port: with upstream_h2c alone, the agent must switch to http,
  // as final_url in the log shows.
  h2cAlone.target_url = "https://127.0.0.1:" + std::to_string(target.port());
  h2cAlone.upstream_h2c = true;
  auto a = ask(h2cAlone);
  // Unset before any ASSERT, so that a failure cannot leave the proxy settings for later tests.
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->type, "http_response") << a->payload;
  EXPECT_EQ(a->body, "plain http/1.1");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(logs_.waitFor("target=https://127.0.0.1:" + std::to_string(target.port()) +
                            "/x final_url=http://127.0.0.1:" + std::to_string(target.port()) + "/x"));

  if (!NghttpdServer::installed()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  NghttpdServer nghttpd(false, {{"hello.txt", "hello over h2c"}});
  uint16_t port = nghttpd.port();
  auto h2c = request("h2", "/hello.txt");
  h2c.target_url = "http://127.0.0.1:" + std::to_string(port);
  // Both flags together select HTTP/2 in cleartext, confirmed by proto=HTTP/2.0 in the log.
  h2c.upstream_http2 = true;
  h2c.upstream_h2c = true;
  a = ask(h2c);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->type, "http_response") << a->payload;
  EXPECT_EQ(a->body, "hello over h2c");
  EXPECT_TRUE(logs_.waitFor("status=200 status_text=\"200 OK\" proto=HTTP/2.0"));
}

}  // namespace
}  // namespace corvane::testing
