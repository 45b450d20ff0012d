// A client's WebSocket session relayed through the agent; entered from the HTTP
// door once it has read an upgrade request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "gateway/tunnel.hpp"

namespace corvane::gateway {

boost::asio::awaitable<void> relayWebSocket(std::shared_ptr<Tunnel> tunnel, boost::beast::tcp_stream stream,
                                            boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace corvane::gateway
