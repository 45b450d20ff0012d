// The largest WebSocket message the agent accepts, from the gateway and from
// targets alike. Kept apart from ws_client.hpp so that callers need no Beast.
#pragma once

#include <cstdint>

namespace corvane::net {

inline constexpr uint64_t kMaxMessageSize = 134'217'728;  // 128 MiB

}  // namespace corvane::net
