// Options every TCP connection the agent opens gets: no Nagle delay (a small
// message must not wait for a delayed ACK) and keepalive probes plus a user
// timeout so that a peer that vanished without FIN or RST is noticed.
#pragma once

namespace corvane::net {

// Applies the options to a connected TCP socket descriptor; failures are ignored
// (the connection still works, only slower to notice a dead peer).
void tuneTCPSocket(int fd) noexcept;

}  // namespace corvane::net
