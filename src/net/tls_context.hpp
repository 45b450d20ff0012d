// TLS client contexts, built once and shared: loading the system trust store per
// connection is slow. Connections themselves are still new per request.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "common/result.hpp"

namespace corvane::net {

// The shared client context: verifying against the system trust store, or
// accepting any certificate when `skipVerify` is set.
boost::asio::ssl::context& tlsClientContext(bool skipVerify);

// Sets SNI and, when verifying, the host name check on a new TLS session.
Status prepareTLSHandle(SSL* ssl, const std::string& host, bool skipVerify);

// The same on a TLS stream (anything with native_handle()).
template <class Stream>
Status prepareTLSClient(Stream& stream, const std::string& host, bool skipVerify) {
  return prepareTLSHandle(stream.native_handle(), host, skipVerify);
}

}  // namespace corvane::net
