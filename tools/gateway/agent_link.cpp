// The gateway's end of an agent's control connection: upgrade, authentication,
// the read loop that routes each message to its session's inbox, and the one
// serialised writer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <unordered_map>

#include "common/async_mutex.hpp"
#include "gateway/agent_endpoint.hpp"
#include "log/log.hpp"
#include "net/tls_stream.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(30);  // TLS, upgrade and the auth message each
constexpr size_t kPreAuthReadLimit = 64 * 1024;
constexpr size_t kKeptReadBuffer = 8u << 20;

template <class Stream>
class Link final : public AgentLink, public std::enable_shared_from_this<Link<Stream>> {
 public:
  Link(std::shared_ptr<Tunnel> tunnel, websocket::stream<Stream> ws, std::string peer)
      : tunnel_(std::move(tunnel)), ws_(std::move(ws)), peer_(std::move(peer)), writeMu_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }
  const std::string& peer() const { return peer_; }

  asio::awaitable<Status> send(std::string line) override {
    if (!alive_) co_return Error("agent disconnected");
    auto guard = co_await writeMu_.lock();
    if (!alive_) co_return Error("agent disconnected");
    error_code ec;
    co_await ws_.async_write(asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end("write failed: " + ec.message());
      co_return Error("agent disconnected");
    }
    co_return Status{};
  }

  void post(std::string line) override {
    auto write = [self = this->shared_from_this(), line = std::move(line)]() mutable -> asio::awaitable<void> {
      (void)co_await self->send(std::move(line));
    };
    asio::co_spawn(ws_.get_executor(), std::move(write), asio::detached);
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
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Reads and routes the agent's messages until the connection ends.
  asio::awaitable<void> readLoop() {
    // One buffer for every message, so that a large message is not grown (and
    // zero-filled, and moved) step by step; it lets go of its memory after an
    // unusually large one.
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        end(ec == websocket::error::closed ? "the agent closed the connection" : "read failed: " + ec.message());
        co_return;
      }
      std::string payload(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      route(std::move(payload));
    }
  }

 private:
  void route(std::string payload) {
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
    auto it = inboxes_.find(envelope->request_id);
    if (it == inboxes_.end()) return;  // that request or session is over already
    auto inbox = it->second;           // pushing may run a handler that detaches it
    AgentMessage message{std::move(envelope->type), std::move(payload)};
    if (!inbox->push(std::move(message))) inboxes_.erase(envelope->request_id);
  }

  // Idempotent: marks the link dead, lets go of the tunnel and ends every session on it.
  void end(std::string_view why) {
    if (!alive_) return;
    alive_ = false;
    log::logf("agent disconnected ({}): {}", peer_, why);
    tunnel_->release(this);
    auto inboxes = std::exchange(inboxes_, {});
    for (auto& [id, inbox] : inboxes) inbox->close();
  }

  std::shared_ptr<Tunnel> tunnel_;
  websocket::stream<Stream> ws_;
  std::string peer_;
  AsyncMutex writeMu_;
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
  if (!websocket::is_upgrade(request)) {
    co_await writeRefusal(stream, http::status::upgrade_required, "this endpoint speaks WebSocket only\n");
    co_return;
  }
  // A wrong header token is still upgraded, so that the agent hears "auth_err" and says why.
  const auto headerToken = request.find("X-Tunnel-Token");
  const bool headerOK = headerToken == request.end() || token->matches(headerToken->value());

  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "corvane-gateway"); }));
  ws.read_message_max(kPreAuthReadLimit);
  ws.auto_fragment(false);
  ws.text(true);
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  std::string first;
  auto firstBuffer = asio::dynamic_buffer(first);
  co_await ws.async_read(firstBuffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::logf("agent refused ({}): no auth message: {}", peer, ec.message());
    co_return;
  }
  beast::get_lowest_layer(ws).expires_never();

  auto auth = protocol::decode<protocol::AuthMessage>(first);
  const bool authOK = auth && auth->type == "auth" && headerOK && token->matches(auth->token);
  if (!authOK) {
    log::logf("agent refused ({}): {}", peer,
              !auth || auth->type != "auth" ? "the first message was not auth" : "wrong tunnel token");
    protocol::TypeOnly refusal{"auth_err"};
    std::string line = protocol::encode(refusal);
    co_await ws.async_write(asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    websocket::close_reason reason(websocket::close_code::policy_error);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }

  ws.read_message_max(tunnel->options().agentReadLimit);
  auto link = std::make_shared<Link<Stream>>(tunnel, std::move(ws), peer);
  protocol::TypeOnly accepted{"auth_ok"};
  link->post(protocol::encode(accepted));
  log::logf("agent connected ({}): label={} version={}", peer, log::quote(auth->agent_label),
            log::quote(auth->agent_version));
  tunnel->adopt(link);
  co_await link->readLoop();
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
