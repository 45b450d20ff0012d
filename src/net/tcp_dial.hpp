// Opening a TCP connection for the HTTP clients: resolve, connect to the first
// address that answers, tune the socket. Everything before a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "net/socket_options.hpp"

namespace corvane::net {

struct DialFailure {
  boost::system::error_code ec;  // beast::error::timeout when the deadline passed
  std::string context;           // "dial tcp: lookup svc", "dial tcp 127.0.0.1:1"
};

// The endpoint of an IP literal with a numeric port, which needs no lookup; else nothing.
std::optional<boost::asio::ip::tcp::resolver::results_type> literalEndpoint(const std::string& host,
                                                                           const std::string& port);

// Connects to the endpoints in turn until one answers, within the stream's expiry.
// Asio's own range connect reports a socket that could not even be opened (EMFILE,
// ENFILE) as operation_aborted; this keeps the real cause for the operator.
boost::asio::awaitable<boost::system::error_code> connectFirst(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints);

// On success the stream keeps `deadline` as the limit of its later reads and writes.
boost::asio::awaitable<std::optional<DialFailure>> dialTCP(boost::asio::ip::tcp::resolver& resolver,
                                                           boost::beast::tcp_stream& stream, const std::string& host,
                                                           const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ConnectionLife life);

}  // namespace corvane::net
