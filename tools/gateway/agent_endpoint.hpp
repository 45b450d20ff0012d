// The endpoint agents dial: the WebSocket upgrade on "/", authentication by
// tunnel token, then the control connection until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "gateway/token_check.hpp"
#include "gateway/tunnel.hpp"

namespace corvane::gateway {

// Serves one accepted connection; `tls` is null for ws://.
boost::asio::awaitable<void> serveAgent(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<const TokenCheck> token,
                                        boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

}  // namespace corvane::gateway
