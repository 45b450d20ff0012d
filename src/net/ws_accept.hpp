// The server's end of a WebSocket connection: answers an upgrade request already
// read from the stream and hands back the same connection type the client dials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "net/tls_stream.hpp"
#include "net/ws_client.hpp"

namespace corvane::net {

struct WSAcceptOptions {
  std::string serverName;  // the Server header of the answer; none when empty
  uint64_t readLimit = kMaxMessageSize;
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers `request` with 101 and returns the connection; `received` holds the bytes
// read past the request. A request that is not a valid version 13 upgrade gets 400
// (426 for another version) with the reason, and the reason comes back as the error.
boost::asio::awaitable<Result<std::shared_ptr<WSConnection>>> acceptWebSocket(
    boost::beast::tcp_stream stream, boost::beast::flat_buffer received, const UpgradeRequest& request,
    WSAcceptOptions options);
boost::asio::awaitable<Result<std::shared_ptr<WSConnection>>> acceptWebSocket(
    TLSStream stream, boost::beast::flat_buffer received, const UpgradeRequest& request, WSAcceptOptions options);

}  // namespace corvane::net
