#include "net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvane::net {
namespace {
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 4;
// Unacknowledged data older than this fails the connection.
constexpr unsigned kUserTimeoutMillis = 75'000;

void set(int fd, int level, int name, int value) noexcept {
  ::setsockopt(fd, level, name, &value, sizeof value);
}
}  // namespace

void tuneTCPSocket(int fd, ConnectionLife life) noexcept {
  set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // The time limit already ends a stalled exchange; five more system calls per
  // forwarded request would buy nothing.
  if (life == ConnectionLife::limited) return;
  set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  unsigned timeout = kUserTimeoutMillis;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

}  // namespace corvane::net
