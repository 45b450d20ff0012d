// Clients for reaching the target: a new one for every forwarded request and
// every gRPC stream, never shared, never using a proxy. Given the agent's pool
// (target_keep_alive), HTTP/1.1 clients start on a kept connection when there is
// one and leave theirs there afterwards, and HTTP/2 clients share a connection
// per target key.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "config/config.hpp"
#include "net/http_client.hpp"

namespace corvane::relay {

// HTTP/1.1 over TCP or TLS, with the configured request time limit.
std::unique_ptr<net::HTTPClient> buildTargetHTTPClient(boost::asio::any_io_executor executor,
                                                       const config::Config& cfg, bool skipVerify,
                                                       std::shared_ptr<net::ConnectionPool> pool = nullptr);

// HTTP/2 over TLS (ALPN "h2"), or cleartext with prior knowledge for every URL
// when allowH2C is set.
std::unique_ptr<net::HTTPClient> buildTargetHTTP2Client(boost::asio::any_io_executor executor,
                                                        const config::Config& cfg, bool skipVerify, bool allowH2C,
                                                        std::shared_ptr<net::ConnectionPool> pool = nullptr);

}  // namespace corvane::relay
