// gRPC streams relayed over HTTP/2: the open registers the stream and starts its
// task, which sends one HTTP/2 request whose body is fed by the data messages
// through a pipe and relays the response as it comes; exactly one final message
// ("grpc_stream_close" or "grpc_stream_error") ends every stream.
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/async_pipe.hpp"
#include "net/http_client.hpp"
#include "net/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"
#include "relay/error_record.hpp"
#include "relay/handlers.hpp"
#include "relay/http_forward_rules.hpp"
#include "relay/target_policy.hpp"
#include "relay/upstream_clients.hpp"
#include "tunnel/context.hpp"
#include "tunnel/control_channel.hpp"

namespace corvane::relay {
namespace {

constexpr size_t kReadChunk = 32 * 1024;  // one read, one "grpc_stream_data"
constexpr size_t kExcerptLimit = 2048;    // of an error response's body, in the error text

constexpr std::string_view kStreamError = "grpc_stream_error";

// The start of the body, for error texts; a failing read just ends it.
boost::asio::awaitable<std::string> readExcerpt(net::HTTPClient& client) {
  std::string excerpt;
  std::array<char, kExcerptLimit> buf;
  while (excerpt.size() < kExcerptLimit) {
    Result<size_t> n = co_await client.readSome(std::span<char>(buf.data(), kExcerptLimit - excerpt.size()));
    if (!n || *n == 0) break;
    excerpt.append(buf.data(), *n);
  }
  co_return excerpt;
}

// With upstream_h2c the scheme is rewritten exactly as written (case-sensitive):
// https to http, then wss to ws (which the HTTP/2 client then refuses).
std::string rewriteForCleartext(std::string url) {
  if (url.starts_with("https://")) url.replace(0, 8, "http://");
  if (url.starts_with("wss://")) url.replace(0, 6, "ws://");
  return url;
}

struct StreamTask {
  std::shared_ptr<tunnel::AgentContext> agent;
  std::shared_ptr<tunnel::ControlChannel> channel;  // the connection the stream belongs to
  std::shared_ptr<tunnel::GRPCStreamSession> session;
  std::shared_ptr<net::HTTPClient> client;
  std::shared_ptr<net::AsyncPipe> pipe;
  net::URL url;
  protocol::GRPCStreamOpen open;
};

// Sends the request and relays the response; returns after the final message.
boost::asio::awaitable<void> relayStream(StreamTask& t) {
  tunnel::ControlChannel& channel = *t.channel;
  const std::string& id = t.open.request_id;

  net::Request req;
  req.method = t.open.method.empty() ? "GET" : t.open.method;
  if (!net::isToken(req.method)) {
    co_await sendErrorRecord(channel, kStreamError, id, "INVALID_REQUEST",
                             "net/http: invalid method " + log::quote(req.method));
    co_return;
  }
  req.url = t.url;
  copyGatewayHeaders(t.open.headers, t.open.headers_multi, EmptyListRule::remove, req.headers);
  req.authority = t.open.host;  // empty: the URL's host and port
  req.bodyStream = t.pipe;

  Result<net::ResponseHead> sent = co_await t.client->send(std::move(req));
  if (!sent) {
    co_await sendErrorRecord(channel, kStreamError, id, "TARGET_GRPC_UNREACHABLE", sent.error().message);
    co_return;
  }
  const net::ResponseHead& head = *sent;

  if (head.status != 200) {
    std::string excerpt = co_await readExcerpt(*t.client);
    co_await sendErrorRecord(channel, kStreamError, id, "TARGET_GRPC_BAD_STATUS",
                             fmt::format("upstream status={} body={}", head.status, log::quote(excerpt)));
    co_return;
  }
  std::string contentType = net::asciiLower(net::trimASCIISpace(head.headers.get("Content-Type")));
  if (!contentType.empty() && !contentType.starts_with("application/grpc")) {
    std::string excerpt = co_await readExcerpt(*t.client);
    co_await sendErrorRecord(
        channel, kStreamError, id, "TARGET_GRPC_BAD_CONTENT_TYPE",
        fmt::format("upstream content-type={} body={}", log::quote(contentType), log::quote(excerpt)));
    co_return;
  }

  protocol::GRPCStreamOpenOK ok;
  ok.request_id = id;
  for (const auto& field : head.headers.fields()) ok.headers.try_emplace(field.name, field.value);  // first values
  (void)co_await channel.writeJSON(ok);

  std::array<char, kReadChunk> buf;
  for (;;) {
    Result<size_t> n = co_await t.client->readSome(buf);
    if (!n) {
      co_await sendErrorRecord(channel, kStreamError, id, "TARGET_GRPC_READ_FAILED", n.error().message);
      co_return;
    }
    if (*n == 0) break;
    metrics::relayBytes(metrics::SessionKind::grpc, metrics::Direction::fromTarget, *n);
    (void)co_await channel.writeJSON(protocol::encodeGRPCStreamData(id, std::string_view(buf.data(), *n)));
  }

  protocol::GRPCStreamTrailers trailers;
  trailers.request_id = id;
  for (const auto& field : t.client->trailers().fields()) trailers.trailers[field.name].push_back(field.value);
  if (!trailers.trailers.empty()) (void)co_await channel.writeJSON(trailers);
  protocol::GRPCStreamClose close;
  close.request_id = id;
  (void)co_await channel.writeJSON(close);
}

boost::asio::awaitable<void> runStreamTask(StreamTask t) {
  co_await relayStream(t);
  // Clean-up, on every way out: the request is aborted (the response with it),
  // the registry entry goes (only while it is still this stream's), the pipe's
  // reading end closes so that waiting writers fail.
  t.session->Cancel();
  t.agent->grpcSessions().popIf(t.open.request_id, t.session.get());
  t.pipe->closeRead();
}

}  // namespace

boost::asio::awaitable<void> handleGRPCStreamOpen(tunnel::AgentContext& agent, Channel channel,
                                                  protocol::GRPCStreamOpen msg) {
  Result<TargetURL> formed = parseTargetURL(msg.target_url, agent.cfg().TargetURL, msg.path);
  if (!formed) {
    co_await sendErrorRecord(*channel, kStreamError, msg.request_id, "INVALID_TARGET",
                             formed.error().message);
    co_return;
  }
  std::string targetURL = std::move(formed->text);
  Result<net::URL> url = std::move(formed->parsed);
  if (msg.upstream_h2c) {
    // Parsed again only when the scheme changed: the same text parses the same.
    std::string cleartext = rewriteForCleartext(targetURL);
    if (cleartext != targetURL) {
      targetURL = std::move(cleartext);
      url = net::parseURL(targetURL);
    }
  }
  if (!url) {
    co_await sendErrorRecord(*channel, kStreamError, msg.request_id, "INVALID_TARGET", url.error().message);
    co_return;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<net::HTTPClient> client =
      buildTargetHTTP2Client(executor, agent.cfg(), msg.target_tls_insecure_skip_verify, msg.upstream_h2c,
                             agent.targetPool());
  auto pipe = net::AsyncPipe::create();
  auto session = std::make_shared<tunnel::GRPCStreamSession>();
  session->RequestID = msg.request_id;
  session->TargetURL = targetURL;
  session->PipeW = pipe;
  session->Cancel = [client] { client->cancel(); };
  // The stream belongs to the connection its open came on; when that one has ended
  // already, the request is never made.
  if (!agent.grpcSessions().setUnless(session, [&] { return channel->closed(); })) {
    agent.debugf("grpc_stream_open late request_id={}: its gateway connection ended", session->RequestID);
    co_return;
  }

  StreamTask task{agent.share(), std::move(channel),     session,       client,
                  pipe,          std::move(url.value()), std::move(msg)};
  boost::asio::co_spawn(executor, runStreamTask(std::move(task)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::line(std::string("grpc stream task failed: ") + ex.what());
    }
  });
}

boost::asio::awaitable<void> handleGRPCStreamData(tunnel::AgentContext& agent, Channel channel,
                                                  protocol::GRPCStreamData msg) {
  auto session = agent.grpcSessions().get(msg.request_id);
  if (!session || !session->PipeW) {
    co_await sendErrorRecord(*channel, kStreamError, msg.request_id, "GRPC_STREAM_NOT_FOUND",
                             "grpc stream session not found");
    co_return;
  }
  Result<std::string> bytes = protocol::base64::decode(msg.data_base64);
  if (!bytes) {
    co_await sendErrorRecord(*channel, kStreamError, msg.request_id, "INVALID_GRPC_DATA",
                             bytes.error().message);
    co_return;
  }
  if (!bytes->empty()) {
    // Waits until the HTTP/2 client took every byte: the target's pace holds this
    // stream's later messages, never the control connection.
    Status written = co_await session->PipeW->write(*bytes);
    if (!written) {
      co_await sendErrorRecord(*channel, kStreamError, msg.request_id, "GRPC_STREAM_WRITE_FAILED",
                               written.error().message);
      co_return;
    }
    metrics::relayBytes(metrics::SessionKind::grpc, metrics::Direction::toTarget, bytes->size());
  }
  if (msg.end_stream) session->PipeW->closeWrite();
}

boost::asio::awaitable<void> handleGRPCStreamClose(tunnel::AgentContext& agent, Channel,
                                                   protocol::GRPCStreamClose close) {
  auto session = agent.grpcSessions().pop(close.request_id);
  if (!session) co_return;
  if (session->PipeW) session->PipeW->closeWrite();
  if (session->Cancel) session->Cancel();
}

boost::asio::awaitable<void> endGRPCStreamBehind(tunnel::AgentContext& agent, std::string requestID,
                                                 size_t limit) {
  auto session = agent.grpcSessions().pop(requestID);
  if (!session) co_return;
  // The data message that waits for the target fails with this, and reports it.
  if (session->PipeW)
    session->PipeW->closeRead(Error(
        fmt::format("grpc: target is not reading: more than {} MiB waiting to be written", limit >> 20)));
  if (session->Cancel) session->Cancel();
}

}  // namespace corvane::relay
