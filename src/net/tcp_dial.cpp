/*
 * Opens connections in stages, each bounded by one deadline. dial picks the proxy's or the
 * target's address. dialTCP skips the lookup for IP literals or runs the resolver under a timer.
 * connectFirst tries the addresses in turn, giving each a share of the time. openTunnel sends
 * CONNECT when asked, and dial then wraps the stream in TLS. Each stage returns nullopt to go on,
 * or a DialFailure tagged with its DialStep that ends the dial.
 */
#include "net/tcp_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <charconv>

#include "net/name_lookup.hpp"
#include "net/proxy.hpp"
#include "net/socket_options.hpp"
#include "net/tls_connection.hpp"
#include "net/tls_context.hpp"
#include "net/tls_stream.hpp"

namespace corvane::net {
namespace {

// Completions yield a tuple holding the error code instead of throwing, so every step can turn an
// error into a DialFailure.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A lookup on the lookup pool; cancel() stops waiting for it, also when its answer
// has come but the dial has not gone on with it yet.
class SystemResolver final : public NameResolver {
 public:
  SystemResolver(const boost::asio::any_io_executor& executor, LookupPool& pool)
      : executor_(executor), pool_(pool) {}
  boost::asio::awaitable<std::tuple<boost::system::error_code, Results>> resolve(const std::string& host,
                                                                                  const std::string& port) override {
    // Capacity 1 lets the pool's try_send store the answer even when no receive is waiting yet.
    auto answer = std::make_shared<Answer>(executor_, 1);
    waiting_ = answer;
    // Reset for each lookup, so a cancel that hit an earlier lookup does not abort this one.
    canceled_ = false;
    // The pool holds the channel only weakly: a dial that stopped waiting takes its
    // channel with it, and a lookup that has not begun for it is skipped.
    std::weak_ptr<Answer> to = answer;
    pool_.find(host, port, to, [to](boost::system::error_code ec, Results results) {
      // If the dial has dropped its channel, lock fails and the answer is discarded.
      if (auto answer = to.lock()) answer->try_send(ec, std::move(results));
    });
    auto [ec, results] = co_await answer->async_receive(kTuple);
    // Cleared so that a later cancel() finds nothing to stop.
    waiting_.reset();
    // canceled_ also covers an answer that reached the channel before cancel but was not yet
    // taken. Every way of being stopped is reported as operation_aborted.
    if (canceled_ || ec == boost::asio::experimental::error::channel_cancelled ||
        ec == boost::asio::experimental::error::channel_closed)
      ec = boost::asio::error::operation_aborted;
    co_return std::tuple{ec, std::move(results)};
  }
  void cancel() override {
    // Only a lookup still being waited for is marked; with none in flight, cancel does nothing.
    if (auto answer = waiting_.lock()) {
      canceled_ = true;
      answer->cancel();
    }
  }

 private:
  using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Results)>;
  boost::asio::any_io_executor executor_;
  LookupPool& pool_;
  std::weak_ptr<Answer> waiting_;
  bool canceled_ = false;
};

class DialErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dial"; }
  // Every code reads as "invalid port"; the only code used is 1, by dialTCP.
  std::string message(int) const override { return "invalid port"; }
};

// A port of digits only whose value no port has. getaddrinfo would take it modulo
// 65536 without a word (70000 reaches port 4464).
bool numericPortOutOfRange(std::string_view port) {
  uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [rest, err] = std::from_chars(port.data(), end, number);
  // For a uint16_t, "70000" gives result_out_of_range with all digits consumed, so the result is
  // true. "80" parses and gives false, and "http" or "80x" also give false and go on to the
  // lookup.
  return err == std::errc::result_out_of_range && rest == end;
}

}  // namespace

std::unique_ptr<NameResolver> systemResolver(const boost::asio::any_io_executor& executor, LookupPool& pool) {
  return std::make_unique<SystemResolver>(executor, pool);
}

std::optional<boost::asio::ip::tcp::resolver::results_type> literalEndpoint(const std::string& host,
                                                                           const std::string& port) {
  uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [rest, err] = std::from_chars(port.data(), end, number);
  if (port.empty() || err != std::errc() || rest != end) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::resolver::results_type::create(boost::asio::ip::tcp::endpoint(address, number), host,
                                                              port);
}

std::chrono::steady_clock::time_point attemptDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      size_t addressesLeft) {
  constexpr std::chrono::steady_clock::duration kLeastShare = std::chrono::seconds(2);
  const auto left = deadline - now;
  // With 30 s left and 3 addresses, the attempt gets 10 s. With 20 addresses, 1.5 s is raised to 2
  // s. With 1.5 s left, or only one address, it gets the whole deadline.
  if (addressesLeft <= 1 || left <= kLeastShare) return deadline;
  return now + std::max(left / static_cast<int64_t>(addressesLeft), kLeastShare);
}

boost::asio::awaitable<boost::system::error_code> connectFirst(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    std::chrono::steady_clock::time_point deadline) {
  // Returned as is when there are no endpoints; otherwise ec holds the last attempt's result.
  boost::system::error_code ec = boost::asio::error::not_found;
  size_t left = endpoints.size();
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);  // the next address may be of the other family
    // left-- passes the count including this address, so the first of 3 gets a third of the time
    // and the last gets all that remains.
    stream.expires_at(attemptDeadline(std::chrono::steady_clock::now(), deadline, left--));
    co_await stream.async_connect(entry.endpoint(), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The dial's own deadline and a cancel end every attempt, not just this one.
    if (!ec || ec == boost::asio::error::operation_aborted) break;
    // A timeout of only this attempt's share moves on to the next address, as a refused or
    // unreachable one does.
    if (ec == boost::beast::error::timeout && std::chrono::steady_clock::now() >= deadline) break;
  }
  // Replaces the last attempt's share, so the connected stream's later reads and writes are
  // bounded by the dial's deadline.
  stream.expires_at(deadline);
  co_return ec;
}

namespace {

boost::asio::awaitable<std::optional<DialFailure>> connectResolved(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
    ConnectionLife life) {
  const boost::system::error_code ec = co_await connectFirst(stream, endpoints, deadline);
  if (ec) {
    // IPv6 literals are bracketed: "::1" and "443" give "[::1]:443".
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    co_return DialFailure{ec, "dial tcp " + addr};
  }
  // Options go only on the socket that connected.
  tuneTCPSocket(stream.socket().native_handle(), life);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<DialFailure>> dialTCP(NameResolver& resolver, boost::beast::tcp_stream& stream,
                                                           const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ConnectionLife life) {
  // Targets are mostly IP literals; asking getaddrinfo (on Asio's resolver thread)
  // for each of them cost a fifth of the CPU of a small forwarded request.
  if (auto literal = literalEndpoint(host, port))
    co_return co_await connectResolved(stream, *literal, host, port, deadline, life);
  // An out-of-range numeric port fails here as a lookup failure instead of reaching getaddrinfo.
  if (numericPortOutOfRange(port)) {
    static const DialErrorCategory category;
    // ec is set so callers see a real error code alongside the text.
    co_return DialFailure{{1, category}, "dial tcp: address " + port, DialStep::lookup};
  }

  // The resolver has no time limit of its own: a timer cancels it at the deadline.
  struct Guard {
    bool resolving = true;
    bool expired = false;
  };
  // Shared with the timer handler. Cancelling the timer still runs the handler with an error,
  // possibly after this coroutine has returned.
  auto state = std::make_shared<Guard>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([&resolver, state](boost::system::error_code ec) {
    // An aborted wait, or a lookup already finished, leaves the resolver alone.
    if (ec || !state->resolving) return;
    state->expired = true;
    resolver.cancel();
  });
  auto lookup = resolver.resolve(host, port);
  auto [rec, endpoints] = co_await std::move(lookup);
  // resolving is cleared before the timer is cancelled, so a handler already queued with success
  // does not cancel a finished lookup.
  state->resolving = false;
  timer.cancel();
  if (rec) {
    // A lookup ended by the timer is reported as beast's timeout, the same code as a deadline that
    // passes during connect.
    if (state->expired) rec = boost::beast::error::timeout;
    co_return DialFailure{rec, "dial tcp: lookup " + host, DialStep::lookup};
  }
  co_return co_await connectResolved(stream, endpoints, host, port, deadline, life);
}

namespace {

// Asks the proxy for a tunnel to host:port over `stream`.
boost::asio::awaitable<std::optional<DialFailure>> openTunnel(boost::beast::tcp_stream& stream,
                                                              const DialTarget& target) {
  namespace http = boost::beast::http;
  std::string text = connectRequest(target.host, target.port, target.proxy->authorization);
  auto [wec, wn] = co_await boost::asio::async_write(stream, boost::asio::buffer(text), kTuple);
  if (wec) co_return DialFailure{wec, {}, DialStep::tunnel};
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a CONNECT answer has no body; what follows is the tunnel
  boost::beast::flat_buffer buffer;
  // buffer may read past the header; whatever follows the header is tunnel data.
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, answer, kTuple);
  if (rec) co_return DialFailure{rec, {}, DialStep::tunnel};
  // ec stays empty for refusals; proxyStatus or proxySentEarly says why.
  DialFailure refused{{}, {}, DialStep::tunnel};
  // Any status but 200, including other 2xx codes, counts as a refusal and carries the proxy's
  // code and reason.
  if (int status = answer.get().result_int(); status != 200) {
    refused.proxyStatus = status;
    refused.proxyReason = std::string(answer.get().reason());
    co_return refused;
  }
  // The client speaks first in every protocol that goes through the tunnel.
  if (buffer.size() != 0) {
    // buffer is local, so bytes the proxy sent after its answer would never reach the caller; they
    // fail the dial instead.
    refused.proxySentEarly = true;
    co_return refused;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<DialFailure>> dial(NameResolver& resolver, boost::beast::tcp_stream& tcp,
                                                        std::unique_ptr<TLSStream>& tls, const DialTarget& target) {
  // With a proxy, TCP goes to the proxy; the target's host and port serve only the CONNECT request
  // and TLS.
  const std::string& host = target.proxy ? target.proxy->host : target.host;
  const std::string& port = target.proxy ? target.proxy->port : target.port;
  if (auto failed = co_await dialTCP(resolver, tcp, host, port, target.deadline, target.life)) co_return failed;
  // Without tunnel, no CONNECT is sent and the code below goes on over the proxy connection
  // itself.
  if (target.proxy && target.tunnel) {
    if (auto failed = co_await openTunnel(tcp, target)) co_return failed;
  }
  if (!target.tls) co_return std::nullopt;

  // tcp is moved into the TLS stream, and tls keeps owning it even when a step below fails.
  tls = std::make_unique<TLSStream>(std::move(tcp), tlsClientContext(target.skipVerify));
  DialFailure failure{{}, {}, DialStep::tls};
  // SNI and certificate checks use target.host, also through a tunnel, never the proxy's name.
  if (Status st = prepareTLSClient(*tls, target.host, target.skipVerify); !st) {
    failure.tls = st.error();
    co_return failure;
  }
  if (!target.alpn.empty()) {
    if (Status st = offerALPN(tls->native_handle(), target.alpn); !st) {
      failure.tls = st.error();
      co_return failure;
    }
  }
  auto [ec] = co_await tls->async_handshake(boost::asio::ssl::stream_base::client, kTuple);
  if (ec) {
    failure.ec = ec;
    // Both are set: ec carries the code, and tls carries the message that names a verification
    // failure.
    failure.tls = Error(describeTLSFailure(tls->native_handle(), ec), ec);
    co_return failure;
  }
  co_return std::nullopt;
}

}  // namespace corvane::net
