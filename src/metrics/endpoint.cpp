// The only translation unit of the endpoint that needs Beast.
#include "metrics/endpoint.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <tuple>

#include "common/serial_executor.hpp"
#include "log/log.hpp"
#include "metrics/endpoint_rules.hpp"
#include "metrics/metrics.hpp"

namespace corvane::metrics {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Bounds the request line and headers of one request; a larger header gets a 431 reply.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr int kMaxConnections = 16;
// A request must arrive whole within this time, and an idle keep-alive
// connection is closed after it.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long accepting waits after the process ran out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// These accept errors mean the process or system is out of descriptors or memory, so an immediate
// retry cannot succeed.
bool outOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Owns the listening socket and the count of served connections. It must be owned by a shared_ptr,
// because acceptLoop passes shared_from_this() to each connection coroutine, and that keeps it
// alive while any connection runs.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // executor_ is declared before acceptor_, so it is already set when the acceptor's executor is
  // made from it. Reordering these members would read executor_ before it is initialized.
  Endpoint(asio::any_io_executor executor, OpenSessionCounts openSessions)
      : executor_(std::move(executor)),
        openSessions_(std::move(openSessions)),
        acceptor_(serialExecutor(executor_)) {}

  // Each step runs only if every earlier step succeeded, so the first error, including an
  // unparsable ip, is the one returned. reuse_address lets a restarted process bind while old
  // connections linger.
  Status listen(const ListenAddress& address) {
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address(address.ip, ec), address.port);
    if (!ec) acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec);
    return {};
  }

  tcp::endpoint localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  asio::any_io_executor acceptorExecutor() { return acceptor_.get_executor(); }

  // Runs until the pending accept is aborted. Each accepted socket gets its own serial executor,
  // made from executor_, and its own serve coroutine.
  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(serialExecutor(executor_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (outOfResources(ec)) {
        // The connection stays queued, so accepting again at once fails at once: a
        // busy loop on the event loop until descriptors are free again.
        pause.expires_after(kAcceptPause);
        auto [ignored] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec) continue;  // a connection that failed before it was accepted
      if (open_.load() >= kMaxConnections) continue;  // the socket closes as it goes out of scope
      // The count rises here, before the spawn, so the check above sees the new connection at
      // once; serve gives the slot back.
      ++open_;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

 private:
  // Errors of the request itself (as opposed to a peer that left or stalled).
  static bool isBadRequest(const boost::system::error_code& ec) {
    // Matches any error in Beast's HTTP category except a peer that closed between requests
    // (end_of_stream) or in mid-request (partial_message). Timeouts and socket errors belong to
    // other categories and get no reply.
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Endpoint> self, tcp::socket socket) {
    // The slot is given back on every way out, an exception's included.
    std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> slot(&self->open_,
                                                                        [](std::atomic<int>* n) { --*n; });
    beast::tcp_stream stream(std::move(socket));
    // The buffer lives across requests, so bytes of a pipelined next request that were read along
    // with this one are kept. Its size limit is twice the header limit.
    beast::flat_buffer buffer(2 * kHeaderLimit);
    for (;;) {
      // A parser reads only one message, so each request gets a fresh one.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      stream.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (isBadRequest(ec)) {
          // Headers past kHeaderLimit get 431 and any other malformed request gets 400. The reply
          // below uses 11, which means HTTP/1.1, and the connection closes after it.
          unsigned status = ec == http::error::header_limit ? 431 : 400;
          const EndpointReply bad{status, false, "bad request\n"};  // named: see the co_await rule in README
          (void)co_await reply(stream, bad, "", 11, false, false);
        }
        break;
      }
      const auto& req = parser.get();
      const bool keepAlive = req.keep_alive();
      EndpointReply r = routeEndpoint(req.method_string(), req.target(), authenticated());
      // HEAD renders the exposition too, so its Content-Length equals that of the GET reply.
      std::string body = r.exposition ? self->exposition() : std::string();
      bool written = co_await reply(stream, r, std::move(body), req.version(), keepAlive,
                                    req.method() == http::verb::head);
      if (!written || !keepAlive) break;
    }
    // Errors are ignored here because the connection is dropped either way.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }

  // exposition is the body when r asks for it; HEAD gets the same header and no body.
  static asio::awaitable<bool> reply(beast::tcp_stream& stream, const EndpointReply& r, std::string exposition,
                                     unsigned version, bool keepAlive, bool headOnly) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type,
            r.exposition ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    if (r.status == 405) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(keepAlive);
    res.body() = r.exposition ? std::move(exposition) : std::string(r.text);
    // Sets Content-Length from the body; write_header sends this header for HEAD as well.
    res.prepare_payload();
    // Sets a fresh deadline for the write, so a peer that stops reading frees its slot after the
    // timeout.
    stream.expires_after(kRequestTimeout);
    http::response_serializer<http::string_body> sr{res};
    boost::system::error_code ec;
    if (headOnly) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    }
    co_return !ec;
  }

  std::string exposition() const {
    Snapshot s = snapshot();
    s.openSessions = openSessions_();
    return render(s);
  }

  asio::any_io_executor executor_;
  const OpenSessionCounts openSessions_;
  tcp::acceptor acceptor_;
  // Counts the connections being served. acceptLoop raises it, and it falls when serve exits on
  // the connection's own executor.
  std::atomic<int> open_{0};
};

}  // namespace

// An empty address leaves the endpoint off with no log line. A bad address or a failed listen is
// logged, and the agent goes on without the endpoint.
void startEndpoint(asio::any_io_executor executor, const std::string& configured,
                   OpenSessionCounts openSessions) {
  if (configured.empty()) return;
  auto address = parseListenAddress(configured);
  if (!address) {
    log::line("metrics endpoint failed: " + address.error().message);
    return;
  }
  auto endpoint = std::make_shared<Endpoint>(std::move(executor), std::move(openSessions));
  if (Status s = endpoint->listen(*address); !s) {
    log::logf("metrics endpoint failed: listen {}: {}", configured, s.error().message);
    return;
  }
  auto at = endpoint->localEndpoint();
  log::logf("metrics endpoint listening on {}",
            at.address().is_v6() ? fmt::format("[{}]:{}", at.address().to_string(), at.port())
                                 : fmt::format("{}:{}", at.address().to_string(), at.port()));
  // The lambda's copy of endpoint keeps the Endpoint alive while acceptLoop, which uses this, runs
  // on the acceptor's executor.
  asio::co_spawn(endpoint->acceptorExecutor(), [endpoint]() { return endpoint->acceptLoop(); }, asio::detached);
}

}  // namespace corvane::metrics
