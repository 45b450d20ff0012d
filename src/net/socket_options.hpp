// Options for the TCP connections the agent opens: no Nagle delay (a small
// message must not wait for a delayed ACK) on all of them, and on those that stay
// open without a time limit, keepalive probes plus a user timeout so that a peer
// that vanished without FIN or RST is noticed.
#pragma once

namespace corvane::net {

enum class ConnectionLife {
  limited,    // one request or stream under an overall time limit
  unlimited,  // open until one side ends it: the control connection, TCP and WebSocket sessions
};

// Applies the options to a connected TCP socket descriptor; failures are ignored
// (the connection still works, only slower to notice a dead peer).
void tuneTCPSocket(int fd, ConnectionLife life) noexcept;

}  // namespace corvane::net
