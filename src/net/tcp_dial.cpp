#include "net/tcp_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "net/socket_options.hpp"

namespace corvane::net {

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

boost::asio::awaitable<boost::system::error_code> connectFirst(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec = boost::asio::error::not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);  // the next address may be of the other family
    co_await stream.async_connect(entry.endpoint(), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The deadline and a cancel end every attempt, not just this one.
    if (!ec || ec == boost::beast::error::timeout || ec == boost::asio::error::operation_aborted) break;
  }
  co_return ec;
}

namespace {

boost::asio::awaitable<std::optional<DialFailure>> connectResolved(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline,
    ConnectionLife life) {
  stream.expires_at(deadline);
  const boost::system::error_code ec = co_await connectFirst(stream, endpoints);
  if (ec) {
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    co_return DialFailure{ec, "dial tcp " + addr};
  }
  tuneTCPSocket(stream.socket().native_handle(), life);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<DialFailure>> dialTCP(boost::asio::ip::tcp::resolver& resolver,
                                                           boost::beast::tcp_stream& stream,
                                                           const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ConnectionLife life) {
  // Targets are mostly IP literals; asking getaddrinfo (on Asio's resolver thread)
  // for each of them cost a fifth of the CPU of a small forwarded request.
  if (auto literal = literalEndpoint(host, port))
    co_return co_await connectResolved(stream, *literal, host, port, deadline, life);

  // The resolver has no time limit of its own: a timer cancels it at the deadline.
  struct Guard {
    bool resolving = true;
    bool expired = false;
  };
  auto state = std::make_shared<Guard>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([&resolver, state](boost::system::error_code ec) {
    if (ec || !state->resolving) return;
    state->expired = true;
    resolver.cancel();
  });
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  state->resolving = false;
  timer.cancel();
  if (rec) {
    if (state->expired) rec = boost::beast::error::timeout;
    co_return DialFailure{rec, "dial tcp: lookup " + host};
  }
  co_return co_await connectResolved(stream, endpoints, host, port, deadline, life);
}

}  // namespace corvane::net
