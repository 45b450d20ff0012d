// Why a control connection ended, as the connection loop reports it.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "net/ws_client.hpp"

namespace corvane::agent {

// What the reader met says what happened (the gateway's close frame, a broken or
// oversized message, a reset): "read ws failed: ...". `closedWhy`, the reason the
// agent gave when it closed the connection itself (a failed write, a silent
// gateway), explains only a read that failed because of that close: a writer that
// fails while the reader is already ending the connection is no cause.
Error connectionEnd(const net::WSReadResult& read, const std::optional<Error>& closedWhy);

}  // namespace corvane::agent
