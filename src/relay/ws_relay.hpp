// The WebSocket relay's dialer settings for targets (the handlers are in handlers.hpp).
#pragma once

#include "net/ws_client.hpp"

namespace corvane::relay {

// A fresh dialer for a target: proxy from the environment (never for loopback),
// 45 s for connect, proxy, TLS and upgrade together, TLS verification unless
// skipVerify, no compression, no cookies, 128 MiB per message read.
net::WSDialOptions buildTargetWSDialer(bool skipVerify);

}  // namespace corvane::relay
