// The metrics and health endpoint: a small HTTP/1.1 server on the agent's own
// executor, started only when metrics_address is set.
//   GET /metrics  Prometheus text format 0.0.4
//   GET /ready    200 while the control connection is authenticated, else 503
//   GET /healthz  200 while the process serves
// It shows counters only: never the token, never message contents.
#pragma once

namespace corvane::agent {
class Agent;
}

namespace corvane::metrics {

// Listens on the agent's metrics_address, if any, until the process ends; a
// failure to listen is logged and the agent goes on without the endpoint.
void startEndpoint(agent::Agent& agent);

}  // namespace corvane::metrics
