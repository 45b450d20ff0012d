// The metrics and health endpoint: a small HTTP/1.1 server on the agent's own
// executor, started only when metrics_address is set.
//   GET /metrics  Prometheus text format 0.0.4
//   GET /ready    200 while the control connection is authenticated, else 503
//   GET /healthz  200 while the process serves
// It shows counters only: never the token, never message contents.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "metrics/metrics.hpp"

namespace corvane::metrics {

// The open sessions by kind, asked at each scrape (all zero once the agent is gone).
using OpenSessionCounts = std::function<std::array<uint64_t, kSessionKinds>()>;

// Listens on `address` (the agent's metrics_address), if any, until the process
// ends; a failure to listen is logged and the agent goes on without the endpoint.
void startEndpoint(boost::asio::any_io_executor executor, const std::string& address,
                   OpenSessionCounts openSessions);

}  // namespace corvane::metrics
