// Forwarding of one "http_request" to the target: build the upstream request,
// send it with a client made for it alone, read the whole response and answer
// with exactly one "http_response" or "http_error".
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/http_client.hpp"
#include "net/message_limit.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"
#include "relay/error_record.hpp"
#include "relay/handlers.hpp"
#include "relay/http_forward_rules.hpp"
#include "relay/target_policy.hpp"
#include "relay/upstream_clients.hpp"
#include "tunnel/context.hpp"

namespace corvane::relay {
namespace {

// The whole answer travels in one message, and the gateway accepts messages of at
// most 128 MiB; base64 makes a body a third larger, so 96 MiB is the most that fits
// (less the headers: the message itself is checked too).
constexpr size_t kMaxResponseBody = 96u << 20;

// The request's one answer when it fails, counted by its code.
boost::asio::awaitable<void> sendError(tunnel::AgentContext& agent, const std::string& requestID,
                                       std::string_view code, std::string message) {
  metrics::httpRequestResult(code);
  co_await sendErrorRecord(agent, "http_error", requestID, code, std::move(message));
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

boost::asio::awaitable<void> handleHTTPRequest(tunnel::AgentContext& agent, Channel,
                                               protocol::HTTPRequest msg) {
  metrics::HTTPRequestTimer timer;  // until the answer is written
  const std::string& id = msg.request_id;
  Result<TargetURL> formed = parseTargetURL(msg.target_url, agent.cfg().TargetURL, msg.path);
  if (!formed) {
    co_await sendError(agent, id, "INVALID_REQUEST", formed.error().message);
    co_return;
  }
  const std::string& targetURL = formed->text;
  agent.debugf("http_request start request_id={} method={} target={} host={} body={}", id, msg.method,
               targetURL, msg.host, msg.body_base64.size());

  net::Request req;
  if (!msg.body_base64.empty()) {
    Result<std::string> body = protocol::base64::decode(msg.body_base64);
    if (!body) {
      co_await sendError(agent, id, "INVALID_BODY", body.error().message);
      co_return;
    }
    req.body = std::move(body.value());
  }

  req.method = msg.method.empty() ? "GET" : msg.method;
  if (!net::isToken(req.method)) {
    co_await sendError(agent, id, "INVALID_REQUEST", "net/http: invalid method " + log::quote(req.method));
    co_return;
  }
  Result<net::URL>& url = formed->parsed;
  if (!url) {
    co_await sendError(agent, id, "INVALID_REQUEST", url.error().message);
    co_return;
  }
  req.url = std::move(url.value());

  copyGatewayHeaders(msg.headers, msg.headers_multi, EmptyListRule::skip, req.headers);
  if (msg.upstream_h2c) req.url.scheme = "http";  // host and port stay; no port now means 80
  req.headers.set("X-Tunnel-Request-Id", id);
  req.headers.set("X-Forwarded-Host", msg.host);
  req.headers.set("X-Forwarded-Proto", msg.scheme);

  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<net::HTTPClient> client =
      msg.upstream_http2 ? buildTargetHTTP2Client(executor, agent.cfg(), msg.target_tls_insecure_skip_verify,
                                                  msg.upstream_h2c, agent.targetPool())
                         : buildTargetHTTPClient(executor, agent.cfg(), msg.target_tls_insecure_skip_verify,
                                                 agent.targetPool());

  std::string finalURL;  // for the debug lines only
  if (agent.debug()) {
    finalURL = req.url.toString();
    if (finalURL.empty()) finalURL = targetURL;
  }

  Result<net::ResponseHead> sent = co_await client->send(std::move(req));
  if (!sent) {
    agent.debugf("http_request failed request_id={} method={} target={} err={}", id, msg.method, targetURL,
                 sent.error().message);
    co_await sendError(agent, id, "TARGET_UNREACHABLE", sent.error().message);
    co_return;
  }
  const net::ResponseHead& head = *sent;

  if (agent.debug()) {  // the quoting below is work worth skipping when nobody reads it
    agent.debugf(
        "http_request response request_id={} method={} target={} final_url={} status={} status_text={} "
        "proto={} "
        "header_count={} content_length={} content_length_header={} content_type={} content_encoding={} "
        "transfer_encoding={} server={} location={} close={} uncompressed={}",
        id, msg.method, targetURL, finalURL, head.status, log::quote(head.statusText()), head.proto,
        head.headers.nameCount(), head.contentLength, log::quote(head.headers.get("Content-Length")),
        log::quote(head.headers.get("Content-Type")), log::quote(head.headers.get("Content-Encoding")),
        log::quote(fmt::format("{}", fmt::join(head.transferEncoding, ","))),
        log::quote(head.headers.get("Server")), log::quote(head.headers.get("Location")),
        boolText(head.close), boolText(head.uncompressed));
  }

  Result<std::string> body = co_await client->readAll(kMaxResponseBody, head.contentLength);
  if (!body) {
    agent.debugf(
        "http_request read_body_failed request_id={} method={} target={} final_url={} status={} err={}", id,
        msg.method, targetURL, finalURL, head.status, body.error().message);
    co_await sendError(agent, id, "READ_RESPONSE_FAILED", body.error().message);
    co_return;
  }
  agent.debugf("http_request body_ok request_id={} method={} target={} final_url={} status={} bytes={}", id,
               msg.method, targetURL, finalURL, head.status, body->size());

  protocol::HTTPResponse resp;
  resp.request_id = id;
  resp.status = head.status;
  fillResponseMaps(head.headers, client->trailers(), resp);
  std::string answer = protocol::encodeHTTPResponse(resp, *body);
  if (answer.size() > net::kMaxMessageSize) {
    // A body near its limit, with the headers around it: a larger message would
    // end the whole control connection at a gateway that keeps the same limit.
    co_await sendError(agent, id, "READ_RESPONSE_FAILED",
                       fmt::format("response message exceeds the limit of {} bytes ({} MiB)", net::kMaxMessageSize,
                                   net::kMaxMessageSize >> 20));
    co_return;
  }
  metrics::httpRequestResult(head.status);
  (void)co_await agent.writeJSON(std::move(answer));

  agent.debugf("http_request forwarded request_id={} method={} target={} final_url={} status={} bytes={}", id,
               msg.method, targetURL, finalURL, head.status, body->size());
}

}  // namespace corvane::relay
