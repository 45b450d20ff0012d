// The error records of the relays ("http_error", "ws_error", "tcp_error",
// "grpc_stream_error"): one shape, only the type differs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace corvane::relay {

// One encoded error record, for a sender that queues it after others (a session's outbox).
std::string errorRecord(std::string_view type, std::string_view requestID, std::string_view code,
                        std::string message);

// Queues one error record on `to`: the control channel a session belongs to, or the
// agent (its current connection). A record that cannot be queued is dropped: the
// connection it was for is gone.
template <class Sink>
boost::asio::awaitable<void> sendErrorRecord(Sink& to, std::string_view type, std::string_view requestID,
                                             std::string_view code, std::string message) {
  (void)co_await to.writeJSON(errorRecord(type, requestID, code, std::move(message)));
}

}  // namespace corvane::relay
