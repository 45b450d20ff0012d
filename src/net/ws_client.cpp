#include "net/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <random>

#include "net/proxy.hpp"
#include "net/socket_options.hpp"
#include "net/tcp_dial.hpp"
#include "net/text.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"

namespace corvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kCloseAnswerLimit = std::chrono::seconds(1);
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kWriteBufferBytes = 64 * 1024;

Error netError(std::string_view what, const error_code& ec) {
  return Error(std::string(what) + ": " + ec.message(), ec);
}

// A client close frame: FIN + opcode 8, masked, payload of at most 125 bytes.
std::string closeFrame(std::string_view payload) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string frame;
  frame.reserve(6 + payload.size());
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  uint32_t key = rng();
  char mask[4] = {static_cast<char>(key), static_cast<char>(key >> 8), static_cast<char>(key >> 16),
                  static_cast<char>(key >> 24)};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

template <class NextLayer>
class Connection final : public WSConnection, public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  explicit Connection(websocket::stream<NextLayer> ws) : ws_(std::move(ws)) {}

  asio::any_io_executor executor() const override { return const_cast<Connection*>(this)->ws_.get_executor(); }

  asio::awaitable<WSReadResult> read() override {
    WSReadResult r;
    std::string payload;
    auto buffer = asio::dynamic_buffer(payload);
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      r.kind = WSReadResult::Kind::message;
      r.text = ws_.got_text();
      r.payload = std::move(payload);
      co_return r;
    }
    if (ec == websocket::error::closed) {
      r.kind = WSReadResult::Kind::closed;
      const auto& reason = ws_.reason();
      r.closeCode = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      r.closeReason = std::string(reason.reason.data(), reason.reason.size());
      r.error = Error(fmt::format("websocket: close {} {}", r.closeCode, r.closeReason), ec);
      co_return r;
    }
    r.kind = WSReadResult::Kind::failed;
    r.error = Error("websocket: " + ec.message(), ec);
    co_return r;
  }

  asio::awaitable<Status> write(WSOpcode opcode, std::string_view payload) override {
    if (closeSent_) co_return Error("websocket: close sent");
    error_code ec;
    if (opcode == WSOpcode::close) {
      if (payload.size() > kMaxControlPayload) co_return Error("websocket: invalid control frame");
      // Written as a raw frame so that sending a close never waits for the
      // peer's answer; the caller closes the connection right after.
      closeSent_ = true;
      frame_ = closeFrame(payload);
      co_await asio::async_write(ws_.next_layer(), asio::buffer(frame_),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ws_.text(opcode == WSOpcode::text);
      co_await ws_.async_write(asio::buffer(payload.data(), payload.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return Error("websocket: " + ec.message(), ec);
    co_return Status{};
  }

  void closeNow() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  websocket::stream<NextLayer> ws_;
  bool closeSent_ = false;
  std::string frame_;
};

struct Target {
  bool secure = false;
  std::string host;       // without brackets
  std::string port;
  std::string hostPort;   // as the Host header names it
  std::string requestTarget;
};

Result<Target> parseTarget(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return parsed.error();
  const URL& u = parsed.value();
  if ((u.scheme != "ws" && u.scheme != "wss") || u.hasUserinfo || !u.hasAuthority || u.host.empty())
    return Error("malformed ws or wss URL");
  Target t;
  t.secure = u.scheme == "wss";
  t.host = u.host;
  t.port = u.port.empty() ? (t.secure ? "443" : "80") : u.port;
  t.hostPort = u.hostPort;
  t.requestTarget = u.requestTarget();
  return t;
}

// Connects the TCP stream to the target, or to the proxy and through a CONNECT tunnel.
asio::awaitable<Status> connectTransport(beast::tcp_stream& stream, const Target& target, bool useProxy) {
  std::string host = target.host, port = target.port;
  std::optional<ProxyEndpoint> proxy;
  if (useProxy) {
    auto chosen = proxyFor(target.secure ? "wss" : "ws", target.host, target.port, processEnvironment());
    if (!chosen) co_return chosen.error();
    proxy = std::move(chosen).value();
    if (proxy) host = proxy->host, port = proxy->port;
  }
  error_code ec;
  tcp::resolver::results_type endpoints;
  if (auto literal = literalEndpoint(host, port)) {
    endpoints = std::move(*literal);
  } else {
    tcp::resolver resolver(stream.get_executor());
    endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return netError("dial tcp: lookup " + host, ec);
  }
  ec = co_await connectFirst(stream, endpoints);
  if (ec) co_return netError("dial tcp " + host + ":" + port, ec);
  tuneTCPSocket(stream.socket().native_handle(), ConnectionLife::unlimited);
  if (!proxy) co_return Status{};

  std::string request = connectRequest(target.host, target.port, proxy->authorization);
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return netError("proxy connect", ec);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return netError("proxy connect", ec);
  if (parser.get().result_int() != 200)
    co_return Error(fmt::format("proxy refused the tunnel: {} {}", parser.get().result_int(),
                                std::string(parser.get().reason())));
  co_return Status{};
}

// Beast holds a header field in at most 64 KiB and throws beyond that, from inside
// the handshake; such a field is refused up front as a dial error instead.
bool hasOversizedField(const Target& target, const WSDialOptions& options) {
  constexpr size_t kMaxField = 65'533;
  size_t protocols = 0;
  for (const auto& p : options.subprotocols) protocols += p.size() + 2;
  if (target.hostPort.size() > kMaxField || protocols > kMaxField) return true;
  for (const auto& [name, value] : options.headers)
    if (name.size() > kMaxField || value.size() > kMaxField) return true;
  return false;
}

template <class NextLayer>
asio::awaitable<WSDialResult> upgrade(websocket::stream<NextLayer> ws, const Target& target,
                                      const WSDialOptions& options, std::chrono::steady_clock::time_point deadline) {
  std::string hostHeader = target.hostPort;
  for (const auto& [name, value] : options.headers)
    if (equalsIgnoreCase(name, "host")) hostHeader = value;
  std::string protocols;
  for (const auto& p : options.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;

  ws.set_option(websocket::stream_base::decorator([&options, protocols](websocket::request_type& req) {
    req.set(http::field::user_agent, "corvane");
    for (const auto& [name, value] : options.headers)
      if (!equalsIgnoreCase(name, "host")) req.set(name, value);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  }));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  beast::get_lowest_layer(ws).expires_never();

  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, hostHeader, target.requestTarget,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    WSDialFailure failure{Error("websocket: " + ec.message(), ec)};
    if (ec == websocket::error::upgrade_declined) {
      failure.status = response.result_int();
      failure.statusText = fmt::format("{} {}", response.result_int(), std::string(response.reason()));
    } else if (ec.category() == websocket::make_error_code(websocket::error::no_upgrade).category() &&
               response.result_int() == 101) {
      failure.error = Error("websocket: bad handshake (" + ec.message() + ")", ec);
      failure.status = 101;
      failure.statusText = fmt::format("101 {}", std::string(response.reason()));
    }
    co_return failure;
  }

  // The handshake limit is over; from here on it only bounds answering a close.
  timeouts.handshake_timeout = kCloseAnswerLimit;
  ws.set_option(timeouts);
  ws.read_message_max(options.readLimit);
  ws.auto_fragment(false);
  // Masking goes through this buffer: a larger one means fewer writes per message.
  ws.write_buffer_bytes(kWriteBufferBytes);
  // Named first: g++ 12 mishandles the lifetime of temporaries in co_return.
  std::shared_ptr<WSConnection> conn = std::make_shared<Connection<NextLayer>>(std::move(ws));
  WSDialResult result(std::move(conn));
  co_return result;
}

}  // namespace

asio::awaitable<WSDialResult> dialWebSocket(asio::any_io_executor executor, WSDialOptions options) {
  auto target = parseTarget(options.url);
  if (!target) co_return WSDialFailure{target.error()};
  if (hasOversizedField(target.value(), options)) co_return WSDialFailure{Error("websocket: header field too large")};
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;

  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  if (Status connected = co_await connectTransport(stream, target.value(), options.useEnvironmentProxy); !connected)
    co_return WSDialFailure{connected.error()};

  if (!target->secure)
    co_return co_await upgrade(websocket::stream<beast::tcp_stream>(std::move(stream)), target.value(), options,
                               deadline);

  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), tlsClientContext(options.skipVerify));
  if (Status prepared = prepareTLSHandle(tls.native_handle(), target->host, options.skipVerify); !prepared)
    co_return WSDialFailure{prepared.error()};
  error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return WSDialFailure{netError("tls handshake", ec)};
  co_return co_await upgrade(websocket::stream<beast::ssl_stream<beast::tcp_stream>>(std::move(tls)),
                             target.value(), options, deadline);
}

}  // namespace corvane::net
