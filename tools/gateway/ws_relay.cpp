// A client's WebSocket session, relayed through the agent. The client is
// upgraded only once the agent has reached the target ("ws_open_ok"), so a
// target that refuses shows up as an HTTP error, not as an open-then-close.
// Two tasks per session: the reader (client to agent, one message in flight)
// and the writer (the session's inbox to the client, in arrival order).
#include "gateway/ws_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/log.hpp"
#include "net/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr uint64_t kClientMessageLimit = 64u << 20;  // its base64 must fit in one agent message
constexpr size_t kMaxCloseReason = 123;

struct Session {
  Session(std::shared_ptr<Tunnel> t, std::shared_ptr<AgentLink> l, std::string i, std::shared_ptr<Inbox> in,
          beast::tcp_stream stream)
      : tunnel(std::move(t)), link(std::move(l)), id(std::move(i)), inbox(std::move(in)), ws(std::move(stream)) {}

  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<AgentLink> link;
  std::string id;
  std::shared_ptr<Inbox> inbox;
  websocket::stream<beast::tcp_stream> ws;
  bool clientDone = false;  // the client's side has ended: nothing more goes to the agent
  bool agentDone = false;   // the agent's side has ended: the client is being closed

  // The agent no longer sends or receives anything for this session.
  void forget() {
    agentDone = true;
    link->detach(id);
    inbox->close();
  }
  // The client fell too far behind. A close frame would queue behind the data it
  // does not take, so the connection is dropped at once.
  void abandon() {
    log::logf("ws {}: the client fell {} bytes behind; closing the session", id,
              tunnel->options().sessionQueueBytes);
    forget();
    protocol::WSClose close;
    close.request_id = id;
    close.code = 1008;
    close.message = "client too slow";
    link->post(protocol::encode(close));
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }
};

// A close frame that may go on the wire: codes that may not be sent (1005, 1006,
// 1015, out of range) become an empty close frame; reasons are cut to fit.
websocket::close_reason closeReason(int64_t code, std::string_view message) {
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                        (code >= 3000 && code <= 4999);
  if (!sendable) return websocket::close_reason{};
  return websocket::close_reason(static_cast<websocket::close_code>(code), message.substr(0, kMaxCloseReason));
}

asio::awaitable<void> closeClient(Session& s, websocket::close_reason reason) {
  error_code ec;
  co_await s.ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
}

// The session's inbox to the client, in order, until one side ends.
asio::awaitable<void> writeToClient(std::shared_ptr<Session> s) {
  for (;;) {
    Popped popped = co_await s->inbox->pop();
    if (popped.kind == Popped::Kind::ended) {
      if (s->clientDone || s->agentDone) co_return;
      s->forget();
      co_await closeClient(*s, websocket::close_reason(websocket::close_code::internal_error, "agent disconnected"));
      co_return;
    }
    if (popped.kind == Popped::Kind::overflowed) co_return;  // abandon() did the rest
    const std::string& type = popped.message.type;
    if (type == "ws_data") {
      auto data = decodeAs<protocol::WSData>(popped.message);
      auto bytes = data ? protocol::base64::decode(data->data_base64) : Result<std::string>(data.error());
      if (!bytes) {
        log::logf("ws {}: dropped an invalid ws_data from the agent: {}", s->id, bytes.error().message);
        continue;
      }
      s->ws.text(data->opcode == "text");
      error_code ec;
      co_await s->ws.async_write(asio::buffer(bytes.value()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the reader sees the client's failure and ends the session
    } else if (type == "ws_close") {
      auto close = decodeAs<protocol::WSClose>(popped.message);
      s->forget();
      // Chosen before the co_await: see the co_await rule in README.
      websocket::close_reason reason =
          close ? closeReason(close->code, close->message) : websocket::close_reason{};
      co_await closeClient(*s, reason);
      co_return;
    } else if (type == "ws_error") {
      auto error = decodeAs<protocol::ErrorMessage>(popped.message);
      std::string code = error ? error->error_code : "INVALID_ANSWER";
      log::logf("ws {}: agent error {}: {}", s->id, code, error ? error->message : error.error().message);
      s->forget();
      co_await closeClient(*s, closeReason(1011, code));
      co_return;
    }
  }
}

// The client's messages to the agent, one in flight at a time: a client that
// sends faster than the agent takes is simply not read.
asio::awaitable<void> readFromClient(std::shared_ptr<Session> s) {
  for (;;) {
    std::string payload;
    auto buffer = asio::dynamic_buffer(payload);
    error_code ec;
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      if (s->agentDone) continue;
      std::string line = protocol::encodeWSData(s->id, s->ws.got_text() ? "text" : "binary", payload);
      payload = {};
      if (Status sent = co_await s->link->send(std::move(line)); !sent) continue;  // the writer closes the client
      continue;
    }
    s->clientDone = true;
    if (s->agentDone) co_return;
    protocol::WSClose close;
    close.request_id = s->id;
    if (ec == websocket::error::closed) {
      const auto& reason = s->ws.reason();
      close.code = reason.code == websocket::close_code::none ? 1005 : static_cast<int64_t>(reason.code);
      close.message = std::string(reason.reason.data(), reason.reason.size());
    } else {
      close.code = 1001;
      close.message = "client connection lost";
    }
    s->forget();
    s->link->post(protocol::encode(close));
    co_return;
  }
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

std::string firstSubprotocol(std::string_view offered) {
  auto first = net::trimASCIISpace(offered.substr(0, offered.find(',')));
  return std::string(first);
}

}  // namespace

asio::awaitable<void> relayWebSocket(std::shared_ptr<Tunnel> tunnel, beast::tcp_stream stream,
                                     http::request<http::string_body> request) {
  auto link = tunnel->agent();
  if (!link) {
    co_await refuse(stream, http::status::bad_gateway, "bad gateway: no agent connected\n");
    co_return;
  }
  protocol::WSOpen open;
  open.request_id = tunnel->nextRequestID("ws");
  open.scheme = "http";
  open.host = std::string(request[http::field::host]);
  open.path = std::string(request.target());
  // Lower-case names: the agent looks up "origin" and "sec-websocket-protocol" as such.
  for (const auto& f : request) {
    std::string name = net::asciiLower(f.name_string());
    if (name == "host" || name == "content-length") continue;
    auto [it, added] = open.headers.emplace(name, std::string(f.value()));
    if (!added) it->second += ", " + std::string(f.value());
  }

  auto inbox = std::make_shared<Inbox>(tunnel->executor(), tunnel->options().sessionQueueBytes);
  link->attach(open.request_id, inbox);
  if (Status sent = co_await link->send(protocol::encode(open)); !sent) {
    co_await refuse(stream, http::status::bad_gateway, "bad gateway: agent disconnected\n");
    co_return;
  }

  const auto deadline = std::chrono::steady_clock::now() + tunnel->options().requestTimeout;
  Popped answer = co_await inbox->pop(deadline);
  if (answer.kind != Popped::Kind::message || answer.message.type != "ws_open_ok") {
    link->detach(open.request_id);
    if (answer.kind == Popped::Kind::timedOut) {
      protocol::WSClose close;
      close.request_id = open.request_id;
      link->post(protocol::encode(close));  // in case the open completes later
      co_await refuse(stream, http::status::gateway_timeout, "gateway timeout: the agent did not answer\n");
      co_return;
    }
    std::string code = "agent disconnected";
    if (answer.kind == Popped::Kind::message) {
      auto error = decodeAs<protocol::ErrorMessage>(answer.message);
      code = error && !error->error_code.empty() ? error->error_code : "INVALID_ANSWER";
      log::logf("ws {} {}: agent error {}: {}", open.request_id, open.path, code,
                error ? error->message : error.error().message);
    }
    co_await refuse(stream, http::status::bad_gateway, "bad gateway: " + code + "\n");
    co_return;
  }

  auto session = std::make_shared<Session>(tunnel, link, open.request_id, inbox, std::move(stream));
  auto& ws = session->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  std::string subprotocol = firstSubprotocol(request[http::field::sec_websocket_protocol]);
  ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.set(http::field::server, "corvane-gateway");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  ws.read_message_max(kClientMessageLimit);
  ws.auto_fragment(false);
  error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    session->forget();
    protocol::WSClose close;
    close.request_id = session->id;
    close.code = 1001;
    close.message = "client connection lost";
    link->post(protocol::encode(close));
    co_return;
  }
  inbox->onOverflow([weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->abandon();
  });
  asio::co_spawn(tunnel->executor(), writeToClient(session), asio::detached);
  co_await readFromClient(session);
}

}  // namespace corvane::gateway
