// The one way the agent opens a connection: name lookup, connect to the first
// address that answers, an optional CONNECT tunnel through an HTTP proxy, and
// TLS with SNI and certificate verification. Everything before one deadline.
// The callers (WebSocket dialer, HTTP/1.1 and HTTP/2 clients, TCP relay) turn a
// DialFailure into their own error texts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/result.hpp"
#include "net/socket_options.hpp"

namespace corvane::net {

class TLSStream;
struct ProxyEndpoint;

// Name lookups, behind an interface so that tests can stand in for DNS.
class NameResolver {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  virtual ~NameResolver() = default;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, Results>> resolve(const std::string& host,
                                                                                          const std::string& port) = 0;
  // Ends the wait for a lookup in flight (with operation_aborted), also one whose answer
  // has not been taken yet; the dial's deadline and cancellation rely on it.
  virtual void cancel() = 0;
};

class LookupPool;
LookupPool& systemLookups();

// getaddrinfo, on the process's lookup threads (tests may bring a pool of their own).
std::unique_ptr<NameResolver> systemResolver(const boost::asio::any_io_executor& executor,
                                             LookupPool& pool = systemLookups());

enum class DialStep { lookup, connect, tunnel, tls };

struct DialFailure {
  boost::system::error_code ec;  // beast::error::timeout when the deadline passed
  std::string context;           // "dial tcp: lookup svc", "dial tcp 127.0.0.1:1"
  DialStep step = DialStep::connect;
  // Failures that are no I/O error of their own (ec then empty, unless the TLS handshake failed):
  int proxyStatus = 0;          // the proxy answered CONNECT with this instead of 200
  std::string proxyReason;      // ... and this reason phrase
  bool proxySentEarly = false;  // the proxy sent bytes before the tunnel was used
  std::optional<Error> tls;     // TLS set-up, or the handshake failure in an operator's words
};

// The endpoint of an IP literal with a numeric port, which needs no lookup; else nothing.
std::optional<boost::asio::ip::tcp::resolver::results_type> literalEndpoint(const std::string& host,
                                                                           const std::string& port);

// When the attempt on one of `addressesLeft` addresses ends: an equal share of the
// time left, but at least 2 s (or all of it when less is left), so that an address
// that swallows its SYNs leaves time for the next.
std::chrono::steady_clock::time_point attemptDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      size_t addressesLeft);

// Connects to the endpoints in turn until one answers, by `deadline`; the stream
// then expires at `deadline`. Asio's own range connect reports a socket that could
// not even be opened (EMFILE, ENFILE) as operation_aborted; this keeps the real
// cause for the operator.
boost::asio::awaitable<boost::system::error_code> connectFirst(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    std::chrono::steady_clock::time_point deadline);

// Lookup and connect. On success the stream keeps `deadline` as the limit of its
// later reads and writes.
boost::asio::awaitable<std::optional<DialFailure>> dialTCP(NameResolver& resolver, boost::beast::tcp_stream& stream,
                                                           const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ConnectionLife life);

struct DialTarget {
  std::string host;  // without brackets
  std::string port;
  // Connect to this proxy instead; with `tunnel`, a CONNECT tunnel to host:port
  // follows, else the caller speaks to the proxy itself (plain HTTP proxying).
  const ProxyEndpoint* proxy = nullptr;
  bool tunnel = true;
  bool tls = false;
  bool skipVerify = false;
  std::string_view alpn;  // protocols to offer, in ALPN wire form; empty: none
  std::chrono::steady_clock::time_point deadline;
  ConnectionLife life = ConnectionLife::limited;
};

// The whole dial. With `target.tls`, `tls` is made on top of `tcp` (which it then
// owns) and has shaken hands on success. The lowest stream keeps the deadline as
// the limit of later reads and writes.
boost::asio::awaitable<std::optional<DialFailure>> dial(NameResolver& resolver, boost::beast::tcp_stream& tcp,
                                                        std::unique_ptr<TLSStream>& tls, const DialTarget& target);

}  // namespace corvane::net
