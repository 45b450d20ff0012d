/*
 * Picks the error that explains why the control connection ended: the agent's own close reason,
 * the gateway's close frame, or the read failure itself.
 */
#include "agent/connection_end.hpp"

#include <fmt/format.h>

#include <system_error>

namespace corvane::agent {

Error connectionEnd(const net::WSReadResult& read, const std::optional<Error>& closedWhy) {
  using Kind = net::WSReadResult::Kind;
  const std::error_code& ec = read.error.code;
  // Only these two codes count as a read ended by the agent's own close; any other failure keeps
  // its own cause.
  const bool closedHere = read.kind == Kind::failed &&
                          (ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor);
  if (closedWhy && closedHere) return *closedWhy;
  if (read.kind == Kind::closed)
    return Error(fmt::format("read ws failed: websocket: close {} {}", read.closeCode, read.closeReason));
  return wrap("read ws failed", read.error);
}

}  // namespace corvane::agent
