// The gateway's end of an agent's control connection: upgrade, authentication,
// the read loop that routes each message to its session's inbox, and the
// batching writer the agent uses on its side too.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <unordered_map>

#include "gateway/agent_endpoint.hpp"
#include "log/log.hpp"
#include "net/tls_stream.hpp"
#include "net/ws_accept.hpp"
#include "net/ws_frames.hpp"
#include "protocol/codec.hpp"
#include "tunnel/control_channel.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(30);  // TLS, upgrade and the auth message each
constexpr size_t kPreAuthReadLimit = 64 * 1024;
// A quiet agent is pinged after half of this and dropped after all of it, so that
// a peer that vanished without a word does not hold the link.
constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr int kPolicyViolation = 1008;
// What the doors may queue toward the agent before a sender waits: enough for
// large batches, small enough to stay in the cache.
constexpr size_t kWriteQueueLimit = 512 * 1024;

// Closes `conn` unless the returned timer is cancelled within `limit`: bounds a
// wait on the agent.
asio::steady_timer closeAfter(const std::shared_ptr<net::WSConnection>& conn, std::chrono::seconds limit) {
  asio::steady_timer timer(conn->executor(), limit);
  timer.async_wait([conn](error_code ec) {
    if (!ec) conn->closeNow();
  });
  return timer;
}

class Link final : public AgentLink, public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<net::WSConnection> conn, std::string peer)
      : tunnel_(std::move(tunnel)),
        conn_(std::move(conn)),
        channel_(std::make_shared<tunnel::ControlChannel>(conn_, kWriteQueueLimit)),
        peer_(std::move(peer)),
        watchdog_(conn_->executor()) {}

  asio::awaitable<Status> send(std::string line) override {
    if (!alive_) co_return Error("agent disconnected");
    Status queued = co_await channel_->writeJSON(std::move(line));
    if (!queued) co_return Error("agent disconnected");
    co_return Status{};
  }

  void post(std::string line) override {
    auto write = [self = shared_from_this(), line = std::move(line)]() mutable -> asio::awaitable<void> {
      (void)co_await self->send(std::move(line));
    };
    asio::co_spawn(conn_->executor(), std::move(write), asio::detached);
  }

  void attach(const std::string& requestID, std::shared_ptr<Inbox> inbox) override {
    if (!alive_) {
      inbox->close();
      return;
    }
    inboxes_[requestID] = std::move(inbox);
  }
  void detach(const std::string& requestID) override { inboxes_.erase(requestID); }

  bool alive() const override { return alive_; }

  void close(std::string_view why) override {
    end(why);
    channel_->close();
  }

  // Reads and routes the agent's messages until the connection ends.
  asio::awaitable<void> run() {
    asio::co_spawn(conn_->executor(), watch(shared_from_this()), asio::detached);
    for (;;) {
      net::WSReadResult r = co_await conn_->read();
      if (r.kind != net::WSReadResult::Kind::message) {
        channel_->end();
        end(whyEnded(r));
        co_return;
      }
      route(std::move(r.payload), r.validUTF8);
    }
  }

 private:
  std::string whyEnded(const net::WSReadResult& r) const {
    // A failed write closes the connection, and the read fails after it.
    if (std::optional<Error> writeFailure = channel_->closeReason()) return writeFailure->message;
    if (r.kind == net::WSReadResult::Kind::closed) return "the agent closed the connection";
    return "read failed: " + r.error.message;
  }

  static asio::awaitable<void> watch(std::shared_ptr<Link> self) {
    while (self->alive_) {
      self->watchdog_.expires_after(kIdleLimit / 2);
      auto [ec] = co_await self->watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || !self->alive_) co_return;
      const auto quiet = std::chrono::steady_clock::now() - self->conn_->lastReceived();
      if (quiet >= kIdleLimit) {
        self->close("nothing received for 300 s");
        co_return;
      }
      if (quiet >= kIdleLimit / 2) self->channel_->ping();
    }
  }

  void route(std::string payload, bool validUTF8) {
    if (routeBulk(payload, validUTF8)) return;
    auto envelope = protocol::decodeEnvelope(payload);
    if (!envelope) {
      log::logf("agent sent an invalid message: {}", envelope.error().message);
      return;
    }
    if (envelope->type == "heartbeat") {
      protocol::TypeOnly ack{"heartbeat_ack"};
      post(protocol::encode(ack));
      return;
    }
    AgentMessage message;
    message.type = std::move(envelope->type);
    message.bytes = payload.size();
    message.raw = std::move(payload);
    message.validUTF8 = validUTF8;
    deliver(envelope->request_id, std::move(message));
  }

  // The messages that carry the bulk of the bytes are read once, here, when they
  // name their type first, as the agent writes them. False: the message goes the
  // long way, which also says what is wrong with one that does not decode.
  bool routeBulk(const std::string& payload, bool validUTF8) {
    const std::string_view type = protocol::leadingType(payload);
    if (type == "tcp_data") return routeRecord<protocol::TCPData>(type, payload, validUTF8);
    if (type == "ws_data") return routeRecord<protocol::WSData>(type, payload, validUTF8);
    if (type == "grpc_stream_data") return routeRecord<protocol::GRPCStreamData>(type, payload, validUTF8);
    if (type == "http_response") return routeRecord<protocol::HTTPResponse>(type, payload, validUTF8);
    return false;
  }

  template <class Type>
  bool routeRecord(std::string_view type, const std::string& payload, bool validUTF8) {
    Result<Type> record = protocol::decode<Type>(payload, protocol::textCheckFor(validUTF8));
    if (!record || record->type != type) return false;
    const std::string requestID = record->request_id;
    AgentMessage message;
    message.type = type;
    message.bytes = payload.size();
    message.validUTF8 = validUTF8;
    message.record = std::move(record).value();
    deliver(requestID, std::move(message));
    return true;
  }

  void deliver(const std::string& requestID, AgentMessage message) {
    auto it = inboxes_.find(requestID);
    if (it == inboxes_.end()) return;  // that request or session is over already
    auto inbox = it->second;           // pushing may run a handler that detaches it
    if (!inbox->push(std::move(message))) inboxes_.erase(requestID);
  }

  // Idempotent: marks the link dead, lets go of the tunnel and ends every session on it.
  void end(std::string_view why) {
    if (!alive_) return;
    alive_ = false;
    log::logf("agent disconnected ({}): {}", peer_, why);
    watchdog_.cancel();
    tunnel_->release(this);
    auto inboxes = std::exchange(inboxes_, {});
    for (auto& [id, inbox] : inboxes) inbox->close();
  }

  std::shared_ptr<Tunnel> tunnel_;
  const std::shared_ptr<net::WSConnection> conn_;
  const std::shared_ptr<tunnel::ControlChannel> channel_;
  std::string peer_;
  asio::steady_timer watchdog_;
  bool alive_ = true;
  std::unordered_map<std::string, std::shared_ptr<Inbox>> inboxes_;
};

template <class Stream>
asio::awaitable<void> writeRefusal(Stream& stream, http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(text);
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Upgrade, authentication and then the link's life, over a connected (and, for
// wss://, TLS-established) stream.
template <class Stream>
asio::awaitable<void> runAgentStream(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<const TokenCheck> token,
                                     Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024);
  beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto request = parser.release();
  std::string_view target = request.target();
  if (target != "/" && !target.starts_with("/?")) {
    co_await writeRefusal(stream, http::status::not_found, "not found: agents connect to /\n");
    co_return;
  }
  if (!beast::websocket::is_upgrade(request)) {
    co_await writeRefusal(stream, http::status::upgrade_required, "this endpoint speaks WebSocket only\n");
    co_return;
  }
  // A wrong header token is still upgraded, so that the agent hears "auth_err" and says why.
  const auto headerToken = request.find("X-Tunnel-Token");
  const bool headerOK = headerToken == request.end() || token->matches(headerToken->value());

  // Named: see the co_await rule in README.
  net::WSAcceptOptions acceptOptions{.serverName = "corvane-gateway", .readLimit = kPreAuthReadLimit};
  auto upgraded = co_await net::acceptWebSocket(std::move(stream), std::move(buffer), request, std::move(acceptOptions));
  if (!upgraded) co_return;
  std::shared_ptr<net::WSConnection> conn = std::move(upgraded).value();

  auto authDeadline = closeAfter(conn, kHandshakeLimit);
  net::WSReadResult first = co_await conn->read();
  authDeadline.cancel();
  if (first.kind != net::WSReadResult::Kind::message) {
    log::logf("agent refused ({}): no auth message: {}", peer, first.error.message);
    co_return;
  }

  auto auth = protocol::decode<protocol::AuthMessage>(first.payload);
  const bool authOK = auth && auth->type == "auth" && headerOK && token->matches(auth->token);
  if (!authOK) {
    log::logf("agent refused ({}): {}", peer,
              !auth || auth->type != "auth" ? "the first message was not auth" : "wrong tunnel token");
    protocol::TypeOnly refusal{"auth_err"};
    (void)co_await conn->write(net::WSOpcode::text, protocol::encode(refusal));
    (void)co_await conn->write(net::WSOpcode::close, net::wsframe::closePayload(kPolicyViolation));
    // The agent's answering close frame ends the connection; a silent agent is cut off.
    auto closing = closeAfter(conn, std::chrono::seconds(5));
    for (;;) {
      net::WSReadResult r = co_await conn->read();
      if (r.kind != net::WSReadResult::Kind::message) break;
    }
    closing.cancel();
    co_return;
  }

  conn->setReadLimit(tunnel->options().agentReadLimit);
  auto link = std::make_shared<Link>(tunnel, conn, peer);
  protocol::TypeOnly accepted{"auth_ok"};
  link->post(protocol::encode(accepted));
  log::logf("agent connected ({}): label={} version={}", peer, log::quote(auth->agent_label),
            log::quote(auth->agent_version));
  tunnel->adopt(link);
  co_await link->run();
}

}  // namespace

asio::awaitable<void> serveAgent(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<const TokenCheck> token,
                                 tcp::socket socket, asio::ssl::context* tls) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  if (!tls) {
    co_await runAgentStream(std::move(tunnel), std::move(token), std::move(stream), std::move(peer));
    co_return;
  }
  net::TLSStream secure(std::move(stream), *tls);
  beast::get_lowest_layer(secure).expires_after(kHandshakeLimit);
  co_await secure.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::logf("agent refused ({}): TLS handshake failed: {}", peer, ec.message());
    co_return;
  }
  co_await runAgentStream(std::move(tunnel), std::move(token), std::move(secure), std::move(peer));
}

}  // namespace corvane::gateway
