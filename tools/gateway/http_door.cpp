// The public HTTP/1.1 door. Each request is forwarded whole as one
// "http_request" and answered from the agent's "http_response" or "http_error";
// WebSocket upgrades are handed to the WebSocket relay.
#include <array>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "gateway/doors.hpp"
#include "gateway/header_rules.hpp"
#include "gateway/ws_relay.hpp"
#include "log/log.hpp"
#include "net/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Applies only while waiting for a request. It is set before each header read and cleared once a
// request is read, so the wait for the agent's answer is not bound by it.
constexpr auto kIdleLimit = std::chrono::seconds(120);  // to receive the next request on a connection
// The parser enforces this limit; exceeding it is answered with 431.
constexpr size_t kHeaderLimit = 64 * 1024;

using Response = http::response<http::string_body>;

// prepare_payload sets Content-Length from the body text.
Response textResponse(http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// What the client gets back, with the trailers to send after a chunked body.
// (A constructor, not an aggregate: see the co_await rule in README.)
struct Answer {
  explicit Answer(Response r = {}) : response(std::move(r)) {}
  Response response;
  protocol::ListMap trailers;
};

Answer badGateway(std::string text) { return Answer(textResponse(http::status::bad_gateway, std::move(text))); }

// A status outside 200 to 999, or a body that is not valid base64, becomes a 502. A 204 or 304
// keeps its headers only. For HEAD the body is dropped and the target's own Content-Length is
// copied back, because responseHeaders removed it. Otherwise Content-Length is the decoded body
// size, and the trailers are carried along.
Answer fromHTTPResponse(AgentMessage& message, bool head) {
  auto decoded = decodeAs<protocol::HTTPResponse>(message);
  if (!decoded || decoded->status < 200 || decoded->status > 999) return badGateway("bad gateway: invalid answer from the agent\n");
  auto body = protocol::base64::decode(decoded->body_base64);
  if (!body) return badGateway("bad gateway: invalid answer from the agent\n");

  Answer answer;
  Response& res = answer.response;
  res.result(static_cast<unsigned>(decoded->status));
  for (auto& [name, value] : responseHeaders(decoded->headers, decoded->headers_multi)) res.insert(name, value);
  const unsigned status = res.result_int();
  if (status == 204 || status == 304) return answer;  // no body, no length
  if (head) {
    // The length of the body a GET would have had, as the target declared it.
    for (const auto& [name, value] : decoded->headers)
      if (net::equalsIgnoreCase(name, "content-length")) res.set(http::field::content_length, value);
    return answer;
  }
  res.body() = std::move(body).value();
  res.content_length(res.body().size());
  answer.trailers = std::move(decoded->trailers);
  return answer;
}

HeaderList requestFields(const http::request<http::string_body>& request) {
  HeaderList fields;
  for (const auto& f : request) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return fields;
}

// Forwards one request to the agent and waits for its answer.
asio::awaitable<Answer> forward(std::shared_ptr<Tunnel> tunnel, http::request<http::string_body>& request) {
  // With no agent connected, the answer is 502 at once and nothing is sent.
  auto link = tunnel->agent();
  if (!link) co_return badGateway("bad gateway: no agent connected\n");

  protocol::HTTPRequest message;
  message.request_id = tunnel->nextRequestID("http");
  message.method = std::string(request.method_string());
  message.scheme = "http";
  message.host = std::string(request[http::field::host]);
  message.path = std::string(request.target());
  splitRequestHeaders(requestFields(request), message.headers, message.headers_multi);
  // After the line is encoded, both the request body and the message's base64 copy are cleared, so
  // the body is not held twice while waiting for the answer.
  message.body_base64 = protocol::base64::encode(request.body());
  request.body() = {};
  std::string line = protocol::encode(message);
  message.body_base64 = {};

  // The SIZE_MAX limit means this inbox never overflows by size; it only needs to hold one answer.
  auto inbox = std::make_shared<Inbox>(tunnel->executor(), SIZE_MAX);
  link->attach(message.request_id, inbox);
  // The destructor runs on every exit from this coroutine, including timeouts and errors, so the
  // link stops routing this id to the inbox.
  struct Detach {
    std::shared_ptr<AgentLink> link;
    std::string id;
    ~Detach() { link->detach(id); }
  } detach{link, message.request_id};

  if (Status sent = co_await link->send(std::move(line)); !sent) co_return badGateway("bad gateway: agent disconnected\n");
  // One deadline covers the whole wait, measured from after the send succeeds.
  const auto deadline = std::chrono::steady_clock::now() + tunnel->options().requestTimeout;
  for (;;) {
    Popped popped = co_await inbox->pop(deadline);
    switch (popped.kind) {
      case Popped::Kind::timedOut:
        log::logf("http {} {} {}: the agent did not answer within {}s", message.request_id, message.method,
                  message.path, tunnel->options().requestTimeout.count());
        co_return Answer(textResponse(http::status::gateway_timeout, "gateway timeout: the agent did not answer\n"));
      case Popped::Kind::ended:
      case Popped::Kind::overflowed:
        co_return badGateway("bad gateway: agent disconnected\n");
      case Popped::Kind::message:
        break;
    }
    // Any other message type is ignored, and the loop pops again under the same deadline.
    if (popped.message.type == "http_response")
      co_return fromHTTPResponse(popped.message, request.method() == http::verb::head);
    if (popped.message.type == "http_error") {
      auto error = decodeAs<protocol::ErrorMessage>(popped.message);
      std::string code = error ? error->error_code : "INVALID_ANSWER";
      // The agent's text can name internal hosts: it goes to the log, not to the client.
      log::logf("http {} {} {}: agent error {}: {}", message.request_id, message.method, message.path, code,
                error ? error->message : error.error().message);
      // Only the code reaches the client.
      co_return badGateway("bad gateway: " + code + "\n");
    }
  }
}

// The same bytes as Beast's serializer writes, in one gather write: the
// serializer's buffer sequences cost more than the rest of a small exchange.
asio::awaitable<bool> writeMessage(beast::tcp_stream& stream, const Response& message) {
  // Writes the status line and fields in Beast's stored order, then the body as a second buffer;
  // version 11 prints as "1.1". Nothing here adds framing, so the caller must already have set
  // Content-Length, as textResponse and fromHTTPResponse do.
  std::string head;
  head.reserve(256);
  head.append("HTTP/").append(std::to_string(message.version() / 10)).append(".");
  head.append(std::to_string(message.version() % 10)).append(" ");
  head.append(std::to_string(message.result_int())).append(" ");
  head.append(message.reason()).append("\r\n");
  for (const auto& f : message) head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  head.append("\r\n");
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(message.body())};
  error_code ec;
  co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// A body followed by trailers goes out chunked (HTTP/1.1 clients only).
asio::awaitable<bool> writeWithTrailers(beast::tcp_stream& stream, Answer& answer) {
  Response& res = answer.response;
  http::response<http::empty_body> head;
  head.result(res.result());
  head.version(res.version());
  for (const auto& f : res) head.insert(f.name_string(), f.value());
  head.keep_alive(res.keep_alive());
  head.chunked(true);
  std::string names;
  http::fields trailer;
  for (const auto& [name, values] : answer.trailers) {
    names += (names.empty() ? "" : ", ") + name;
    for (const auto& v : values) trailer.insert(name, v);
  }
  head.set(http::field::trailer, names);
  http::response_serializer<http::empty_body> serializer{head};
  error_code ec;
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (!res.body().empty()) {
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(res.body())),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_await asio::async_write(stream, http::make_chunk_last(trailer), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// These errors end the connection without a reply: the client closed it, the idle timer fired, the
// connection was reset, or the operation was aborted.
bool quietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::operation_aborted;
}

}  // namespace

asio::awaitable<void> serveHTTPClient(std::shared_ptr<Tunnel> tunnel, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser is used for each request, while bytes already read for the next request stay
    // in buffer across iterations.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(tunnel->options().maxRequestBody);
    stream.expires_after(kIdleLimit);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // When the header is read but a body still follows, an "Expect: 100-continue" is answered
    // first so the client sends that body.
    if (!ec && !parser.is_done()) {
      if (net::equalsIgnoreCase(parser.get()[http::field::expect], "100-continue")) {
        co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Oversized bodies get 413 and oversized headers get 431; any other parse error gets 400 with
    // its message. Each refusal closes the connection.
    if (ec) {
      if (quietEnd(ec)) break;
      Response refusal = ec == http::error::body_limit ? textResponse(http::status::payload_too_large, "request body too large\n")
                         : ec == http::error::header_limit
                             ? textResponse(http::status::request_header_fields_too_large, "request headers too large\n")
                             : textResponse(http::status::bad_request, "bad request: " + ec.message() + "\n");
      refusal.keep_alive(false);
      (void)co_await writeMessage(stream, refusal);
      break;
    }
    // Cleared so that a slow agent answer is not cut off by the idle timer.
    stream.expires_never();
    http::request<http::string_body> request = parser.release();
    if (!request.target().starts_with('/')) {
      // Only origin form ("/path?query") is a path on the target; "@host/...",
      // absolute and authority forms would let a client pick another host.
      Response refusal = textResponse(http::status::bad_request, "bad request: request-target must begin with \"/\"\n");
      refusal.keep_alive(false);
      (void)co_await writeMessage(stream, refusal);
      break;
    }
    // The stream moves to the WebSocket relay, which owns the connection from here, so this loop
    // ends.
    if (beast::websocket::is_upgrade(request)) {
      co_await relayWebSocket(tunnel, std::move(stream), std::move(request));
      co_return;
    }

    // Both values are read before forward, which empties the request body. Every answer is
    // labelled HTTP/1.1 and carries the client's keep-alive choice.
    const bool keepAlive = request.keep_alive();
    const unsigned version = request.version();
    Answer answer = co_await forward(tunnel, request);
    answer.response.version(11);
    answer.response.keep_alive(keepAlive);
    // Chunked trailers go only to HTTP/1.1 clients. An HTTP/1.0 client, or an answer with no
    // trailers, gets the plain response, and any trailers are dropped.
    bool written = !answer.trailers.empty() && version >= 11 ? co_await writeWithTrailers(stream, answer)
                                                             : co_await writeMessage(stream, answer.response);
    if (!written || !keepAlive) break;
  }
  // Half-closes the send side so the client sees the end of the last response.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace corvane::gateway
