// Handlers of the gateway's messages. The route table (app/) decodes each message
// for its handler, which gets the record and answers: an HTTP request on whichever
// control connection is current (AgentContext::writeJSON), a session on the
// connection its open came on, to which the session belongs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "protocol/messages.hpp"

namespace corvane::tunnel {
class AgentContext;
class ControlChannel;
}  // namespace corvane::tunnel

namespace corvane::relay {

using Channel = std::shared_ptr<tunnel::ControlChannel>;

// One "http_request": exactly one "http_response" or "http_error".
boost::asio::awaitable<void> handleHTTPRequest(tunnel::AgentContext& agent, Channel channel,
                                               protocol::HTTPRequest msg);

// gRPC streams over HTTP/2: the open registers the stream and starts its task;
// data feeds the request body; close ends the stream early.
boost::asio::awaitable<void> handleGRPCStreamOpen(tunnel::AgentContext& agent, Channel channel,
                                                  protocol::GRPCStreamOpen msg);
boost::asio::awaitable<void> handleGRPCStreamData(tunnel::AgentContext& agent, Channel channel,
                                                  protocol::GRPCStreamData msg);
boost::asio::awaitable<void> handleGRPCStreamClose(tunnel::AgentContext& agent, Channel channel,
                                                   protocol::GRPCStreamClose close);

// WebSocket sessions.
boost::asio::awaitable<void> handleWSOpen(tunnel::AgentContext& agent, Channel channel,
                                          protocol::WSOpen open);
boost::asio::awaitable<void> handleWSData(tunnel::AgentContext& agent, Channel channel,
                                          protocol::WSData data);
boost::asio::awaitable<void> handleWSClose(tunnel::AgentContext& agent, Channel channel,
                                           protocol::WSClose close);

// TCP sessions.
boost::asio::awaitable<void> handleTCPOpen(tunnel::AgentContext& agent, Channel channel,
                                           protocol::TCPOpen open);
boost::asio::awaitable<void> handleTCPData(tunnel::AgentContext& agent, Channel channel,
                                           protocol::TCPData data);
boost::asio::awaitable<void> handleTCPClose(tunnel::AgentContext& agent, Channel channel,
                                            protocol::TCPClose close);

}  // namespace corvane::relay
