/*
 * Builds the running gateway. Gateway::start makes a GatewayImpl, which first loads an optional
 * TLS server context, then binds up to four listening sockets: the agent endpoint and the HTTP,
 * TCP and gRPC doors. It spawns an accept loop for each one. Every accepted socket goes to its
 * door's serve function as its own coroutine, and spawnLogged logs anything that escapes that
 * coroutine. The Tunnel, the token check and the TLS context are shared pointers captured by value
 * in the serve lambdas, so they stay alive for as long as connections use them. stop closes the
 * acceptors, which ends their loops, and then closes the agent link.
 */
#include "gateway/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <functional>
#include <vector>

#include "gateway/agent_endpoint.hpp"
#include "gateway/doors.hpp"
#include "log/log.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

// Runs a connection's task; whatever escapes it is logged, never fatal.
void spawnLogged(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  // The completion handler gets the coroutine's exception; a null pointer means the task returned
  // normally. Only std::exception-derived errors are caught and logged, labelled with what.
  asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::logf("{}: unexpected failure: {}", what, x.what());
    }
  });
}

// Splits at the last colon so IPv6 hosts keep their inner colons. For example, "[::1]:8080" gives
// host "[::1]", then "::1" once the brackets are removed, and port "8080". The port must be
// numeric, and only the first resolved endpoint is used.
Result<tcp::endpoint> resolveAddress(asio::any_io_executor executor, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("invalid address {}: want host:port", log::quote(address)));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(executor);
  // The resolve call is synchronous, so it finishes before any accept loop is spawned.
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error(fmt::format("invalid address {}: {}", log::quote(address), ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

// Opens, sets reuse_address, binds and listens in that order, and stops at the first error code.
// The acceptor is shared so that both the accept loop and the GatewayImpl field can hold it.
Result<std::shared_ptr<tcp::acceptor>> listenOn(asio::any_io_executor executor, const std::string& address) {
  auto endpoint = resolveAddress(executor, address);
  if (!endpoint) return endpoint.error();
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint.value(), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen on {} failed: {}", address, ec.message()));
  return acceptor;
}

// Loops until the acceptor is closed. Closing it makes the pending accept finish with
// operation_aborted, which ends the coroutine without logging anything.
asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve, std::string door) {
  auto executor = acceptor->get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: say so and let connections end before trying again.
      log::logf("{}: accept failed: {}", door, ec.message());
      // The 100 ms pause is waited out whatever its own result, and then accept is tried again.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each connection runs detached under the door's name, so a failing connection leaves this
    // loop running.
    spawnLogged(executor, serve(std::move(socket)), door);
  }
}

class GatewayImpl final : public Gateway {
 public:
  // token_ reads the token through tunnel_. This works because tunnel_ is declared before token_
  // and is therefore initialized first, after it has taken the options.
  GatewayImpl(asio::any_io_executor executor, Options options)
      : executor_(executor),
        tunnel_(std::make_shared<Tunnel>(executor, std::move(options))),
        token_(std::make_shared<TokenCheck>(tunnel_->options().token)) {}

  Status start() {
    const Options& o = tunnel_->options();
    // TLS is on only when a certificate file is set, and SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are
    // refused. A bad certificate or key fails start before any port is bound.
    if (!o.tlsCertFile.empty()) {
      tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      error_code ec;
      tls_->use_certificate_chain_file(o.tlsCertFile, ec);
      if (ec) return Error(fmt::format("TLS certificate {}: {}", o.tlsCertFile, ec.message()));
      tls_->use_private_key_file(o.tlsKeyFile, asio::ssl::context::pem, ec);
      if (ec) return Error(fmt::format("TLS key {}: {}", o.tlsKeyFile, ec.message()));
    }
    // These copies let the lambdas capture shared pointers by value instead of this.
    auto tunnel = tunnel_;
    auto token = token_;
    auto tls = tls_;  // shared with the connections that use it
    // Doors open in this order and the first failure is returned. An empty address leaves that
    // door off.
    if (Status st = open(o.agentAddr, "agent endpoint", agent_,
                         [tunnel, token, tls](tcp::socket s) { return serveAgent(tunnel, token, std::move(s), tls.get()); });
        !st)
      return st;
    if (Status st = open(o.httpAddr, "http door", http_,
                         [tunnel](tcp::socket s) { return serveHTTPClient(tunnel, std::move(s)); });
        !st)
      return st;
    if (Status st = open(o.tcpAddr, "tcp door", tcp_,
                         [tunnel](tcp::socket s) { return serveTCPClient(tunnel, std::move(s)); });
        !st)
      return st;
    if (Status st = open(o.grpcAddr, "grpc door", grpc_,
                         [tunnel](tcp::socket s) { return serveGRPCClient(tunnel, std::move(s)); });
        !st)
      return st;
    return {};
  }

  // A door whose address was empty keeps a null acceptor, so its port reads 0.
  uint16_t agentPort() const override { return portOf(agent_); }
  uint16_t httpPort() const override { return portOf(http_); }
  uint16_t tcpPort() const override { return portOf(tcp_); }
  uint16_t grpcPort() const override { return portOf(grpc_); }
  std::string agentURL() const override {
    error_code ec;
    auto endpoint = agent_->local_endpoint(ec);
    auto address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return fmt::format("{}://{}:{}/", tls_ ? "wss" : "ws", host, endpoint.port());
  }
  bool agentConnected() const override { return tunnel_->agent() != nullptr; }

  // Closing an acceptor aborts its pending accept and so ends that loop. Connections already
  // accepted keep running, apart from the agent link, which is closed here.
  void stop() override {
    for (auto* acceptor : {&agent_, &http_, &tcp_, &grpc_}) {
      error_code ec;
      if (*acceptor) (*acceptor)->close(ec);
    }
    if (auto link = tunnel_->agent()) link->close("the gateway is stopping");
  }

 private:
  // The acceptor is stored in the caller's field before its loop is spawned, so the port getters
  // see it as soon as open returns.
  Status open(const std::string& address, const char* door, std::shared_ptr<tcp::acceptor>& into, Serve serve) {
    if (address.empty()) return {};
    auto acceptor = listenOn(executor_, address);
    if (!acceptor) return wrap(door, acceptor.error());
    into = acceptor.value();
    spawnLogged(executor_, acceptLoop(into, std::move(serve), door), door);
    return {};
  }
  // local_endpoint errors are ignored; on an error it yields a default endpoint, whose port is 0.
  static uint16_t portOf(const std::shared_ptr<tcp::acceptor>& acceptor) {
    if (!acceptor) return 0;
    error_code ec;
    return acceptor->local_endpoint(ec).port();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<const TokenCheck> token_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<tcp::acceptor> agent_, http_, tcp_, grpc_;
};

}  // namespace

// The gateway is handed out as the base type only after start succeeds. On failure only the error
// is returned.
Result<std::shared_ptr<Gateway>> Gateway::start(asio::any_io_executor executor, Options options) {
  auto gateway = std::make_shared<GatewayImpl>(std::move(executor), std::move(options));
  if (Status st = gateway->start(); !st) return st.error();
  return std::shared_ptr<Gateway>(gateway);
}

}  // namespace corvane::gateway
