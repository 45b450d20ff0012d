// Handlers of the gateway's messages. Each gets the whole raw message, decodes
// its own record and answers: an HTTP request on whichever control connection is
// current (AgentContext::writeJSON), a session on the connection its open came on, to
// which the session belongs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace corvane::tunnel {
class AgentContext;
class ControlChannel;
}  // namespace corvane::tunnel

namespace corvane::relay {

using Channel = std::shared_ptr<tunnel::ControlChannel>;

// One "http_request": exactly one "http_response" or "http_error" (none when the
// message does not decode).
boost::asio::awaitable<void> handleHTTPRequest(tunnel::AgentContext& agent, Channel channel, std::string raw);

// gRPC streams over HTTP/2: the open registers the stream and starts its task;
// data feeds the request body; close ends the stream early.
boost::asio::awaitable<void> handleGRPCStreamOpen(tunnel::AgentContext& agent, Channel channel,
                                                  std::string raw);
boost::asio::awaitable<void> handleGRPCStreamData(tunnel::AgentContext& agent, Channel channel,
                                                  std::string raw);
boost::asio::awaitable<void> handleGRPCStreamClose(tunnel::AgentContext& agent, Channel channel,
                                                   std::string raw);

// WebSocket sessions.
boost::asio::awaitable<void> handleWSOpen(tunnel::AgentContext& agent, Channel channel, std::string raw);
boost::asio::awaitable<void> handleWSData(tunnel::AgentContext& agent, Channel channel, std::string raw);
boost::asio::awaitable<void> handleWSClose(tunnel::AgentContext& agent, Channel channel, std::string raw);

// TCP sessions.
boost::asio::awaitable<void> handleTCPOpen(tunnel::AgentContext& agent, Channel channel, std::string raw);
boost::asio::awaitable<void> handleTCPData(tunnel::AgentContext& agent, Channel channel, std::string raw);
boost::asio::awaitable<void> handleTCPClose(tunnel::AgentContext& agent, Channel channel, std::string raw);
// Sends "tcp_error" for the request; the result of the write is not needed.
boost::asio::awaitable<void> sendTCPError(tunnel::AgentContext& agent, const std::string& requestID,
                                          std::string code, std::string message);

}  // namespace corvane::relay
