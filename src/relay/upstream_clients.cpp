/*
 * Builds a per-request HTTP/1.1 or HTTP/2 client for the target. Both use the same base options:
 * the configured time limit, the caller's verification choice, no proxy taken from the
 * environment, and transparent gzip. Each can also take an optional connection pool.
 */
#include "relay/upstream_clients.hpp"

#include "net/http2_client.hpp"

namespace corvane::relay {
namespace {

net::ClientOptions targetOptions(const config::Config& cfg, bool skipVerify) {
  net::ClientOptions opts;
  // A configured limit below one second, including zero or a negative value, becomes 30 seconds; a
  // limit of 5 stays 5.
  int64_t seconds = cfg.RequestTimeoutSeconds >= 1 ? cfg.RequestTimeoutSeconds : 30;
  opts.timeout = std::chrono::seconds(seconds);
  opts.skipVerify = skipVerify;
  opts.useEnvironmentProxy = false;  // the target is always reached directly
  opts.transparentGzip = true;
  return opts;
}

}  // namespace

std::unique_ptr<net::HTTPClient> buildTargetHTTPClient(boost::asio::any_io_executor executor,
                                                       const config::Config& cfg, bool skipVerify,
                                                       std::shared_ptr<net::ConnectionPool> pool) {
  net::ClientOptions opts = targetOptions(cfg, skipVerify);
  // The pool is set after targetOptions, which leaves it unset, and a null pool is passed on as it
  // is.
  opts.pool = std::move(pool);
  return net::makeHTTP1Client(std::move(executor), std::move(opts));
}

std::unique_ptr<net::HTTPClient> buildTargetHTTP2Client(boost::asio::any_io_executor executor,
                                                        const config::Config& cfg, bool skipVerify,
                                                        bool allowH2C, std::shared_ptr<net::ConnectionPool> pool) {
  net::HTTP2Options opts;
  // The HTTP/2 options wrap the same base options, so both kinds keep the same limit and proxy
  // rule.
  opts.base = targetOptions(cfg, skipVerify);
  opts.base.pool = std::move(pool);
  // When set, this lets the client use cleartext HTTP/2 as well as TLS.
  opts.allowH2C = allowH2C;
  return net::makeHTTP2Client(std::move(executor), opts);
}

}  // namespace corvane::relay
