// The public front doors: each serves one accepted client connection and turns
// its traffic into control messages for the connected agent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "gateway/tunnel.hpp"

namespace corvane::gateway {

// HTTP/1.1 with keep-alive: each request becomes one "http_request"; a WebSocket
// upgrade becomes a WebSocket session ("ws_open", "ws_data", "ws_close").
boost::asio::awaitable<void> serveHTTPClient(std::shared_ptr<Tunnel> tunnel, boost::asio::ip::tcp::socket socket);

// Raw TCP: each connection becomes one TCP session ("tcp_open", "tcp_data", "tcp_close").
boost::asio::awaitable<void> serveTCPClient(std::shared_ptr<Tunnel> tunnel, boost::asio::ip::tcp::socket socket);

// Cleartext HTTP/2 (h2c with prior knowledge) for gRPC clients: each stream
// becomes one gRPC stream ("grpc_stream_open", "grpc_stream_data", ...).
boost::asio::awaitable<void> serveGRPCClient(std::shared_ptr<Tunnel> tunnel, boost::asio::ip::tcp::socket socket);

}  // namespace corvane::gateway
