// Handlers of the gateway's messages. The route table (app/) decodes each message
// for its handler, which gets the record and answers: an HTTP request on whichever
// control connection is current (AgentContext::writeJSON), a session on the
// connection its open came on, to which the session belongs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "protocol/messages.hpp"

namespace corvane::tunnel {
class AgentContext;
class ControlChannel;
}  // namespace corvane::tunnel

namespace corvane::relay {

using Channel = std::shared_ptr<tunnel::ControlChannel>;
using Task = boost::asio::awaitable<void>;
using tunnel::AgentContext;

// One "http_request": exactly one "http_response" or "http_error".
Task handleHTTPRequest(AgentContext& agent, Channel channel, protocol::HTTPRequest msg);

// gRPC streams over HTTP/2: the open registers the stream and starts its task;
// data feeds the request body; close ends the stream early.
Task handleGRPCStreamOpen(AgentContext& agent, Channel channel, protocol::GRPCStreamOpen msg);
Task handleGRPCStreamData(AgentContext& agent, Channel channel, protocol::GRPCStreamData msg);
Task handleGRPCStreamClose(AgentContext& agent, Channel channel, protocol::GRPCStreamClose close);

// A session with more than `limit` bytes of data messages waiting for its target ends
// with its write failure, so that nothing else waits for it. Harmless once the
// session has ended.
Task endGRPCStreamBehind(AgentContext& agent, std::string requestID, size_t limit);
Task endWSSessionBehind(AgentContext& agent, std::string requestID, size_t limit);
Task endTCPSessionBehind(AgentContext& agent, std::string requestID, size_t limit);

// WebSocket sessions.
Task handleWSOpen(AgentContext& agent, Channel channel, protocol::WSOpen open);
Task handleWSData(AgentContext& agent, Channel channel, protocol::WSData data);
Task handleWSClose(AgentContext& agent, Channel channel, protocol::WSClose close);

// TCP sessions.
Task handleTCPOpen(AgentContext& agent, Channel channel, protocol::TCPOpen open);
Task handleTCPData(AgentContext& agent, Channel channel, protocol::TCPData data);
Task handleTCPClose(AgentContext& agent, Channel channel, protocol::TCPClose close);

}  // namespace corvane::relay
