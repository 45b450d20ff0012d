#include "gateway/doors.hpp"

namespace corvane::gateway {

boost::asio::awaitable<void> serveGRPCClient(std::shared_ptr<Tunnel>, boost::asio::ip::tcp::socket) { co_return; }

}  // namespace corvane::gateway
