// The HTTP/2 client: one connection and one stream per exchange, built for
// streaming. The request body may be produced over time (Request::bodyStream),
// send() returns as soon as the response head arrives while the body keeps
// flowing, the response body is handed over piece by piece and the peer is only
// allowed to send more as the caller reads (flow control), trailers are kept, and
// cancel() resets the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "net/http_client.hpp"

namespace corvane::net {

struct HTTP2Options {
  ClientOptions base;  // useEnvironmentProxy is ignored: HTTP/2 never goes through a proxy
  // Cleartext HTTP/2 with prior knowledge for every URL (https ones too, port 443
  // when none is named). Without it only "https" is accepted, over TLS that offers
  // only "h2" by ALPN; the exchange fails unless the server selects it.
  bool allowH2C = false;
};

std::unique_ptr<HTTPClient> makeHTTP2Client(boost::asio::any_io_executor executor, HTTP2Options options);

}  // namespace corvane::net
