// Opening a TCP connection for the HTTP clients: resolve, connect to the first
// address that answers, tune the socket. Everything before a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace corvane::net {

struct DialFailure {
  boost::system::error_code ec;  // beast::error::timeout when the deadline passed
  std::string context;           // "dial tcp: lookup svc", "dial tcp 127.0.0.1:1"
};

// On success the stream keeps `deadline` as the limit of its later reads and writes.
boost::asio::awaitable<std::optional<DialFailure>> dialTCP(boost::asio::ip::tcp::resolver& resolver,
                                                           boost::beast::tcp_stream& stream, const std::string& host,
                                                           const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::net
