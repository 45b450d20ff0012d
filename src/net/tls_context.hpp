// TLS client contexts, built once and shared: loading the system trust store per
// connection is slow. Connections themselves are still new per request.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "common/result.hpp"

namespace corvane::net {

// The shared client context: verifying against the system trust store, or
// accepting any certificate when `skipVerify` is set.
boost::asio::ssl::context& tlsClientContext(bool skipVerify);

// Sets SNI and, when verifying, the host name check on a new TLS stream.
template <class Stream>
Status prepareTLSClient(boost::asio::ssl::stream<Stream>& stream, const std::string& host, bool skipVerify);

// Non-template core of prepareTLSClient.
Status prepareTLSHandle(SSL* ssl, const std::string& host, bool skipVerify);

template <class Stream>
Status prepareTLSClient(boost::asio::ssl::stream<Stream>& stream, const std::string& host, bool skipVerify) {
  return prepareTLSHandle(stream.native_handle(), host, skipVerify);
}

}  // namespace corvane::net
