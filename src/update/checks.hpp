// When the agent looks for a new release of itself and what it does with one:
// every check reports through log lines; only the start-up check may apply an
// update, and then the process exits with status 0 for the service manager to
// start the new build. Periodic checks only report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::tunnel {
class AgentContext;
}
namespace corvane::net {
class HTTPClient;
}

namespace corvane::update {

inline constexpr std::string_view kStartupReason = "startup";
inline constexpr std::string_view kPeriodicReason = "periodic";

// Cancellation of checks: cancel() fails the request in flight and ends the
// periodic wait. Safe from any thread.
class CheckContext {
 public:
  void cancel();
  bool cancelled() const;
  // The client of the request in flight, or nullptr once it is done; a client
  // registered after cancel() is cancelled at once.
  void setActiveClient(net::HTTPClient* client);

 private:
  mutable std::mutex mu_;  // short sections only, never across I/O
  bool cancelled_ = false;
  net::HTTPClient* active_ = nullptr;
};

// One check with a context that is never cancelled (what Run uses). A reason
// other than "startup" is treated like "periodic". May end the process.
boost::asio::awaitable<void> checkForUpdateOnce(tunnel::AgentContext& agent, std::string reason);
boost::asio::awaitable<void> checkForUpdateOnce(tunnel::AgentContext& agent, std::string reason,
                                                CheckContext& ctx);

// The periodic task; it runs by itself until stop() or the end of the process.
class PeriodicUpdateChecks {
 public:
  virtual ~PeriodicUpdateChecks() = default;
  virtual void stop() = 0;
};

// Starts the periodic checks (one every update_check_interval_minutes, the first
// one a full period from now) unless updates are disabled; returns at once.
// The handle may be dropped: the task keeps itself and the agent alive.
std::shared_ptr<PeriodicUpdateChecks> startPeriodicUpdateChecks(tunnel::AgentContext& agent);
// The same with a given period (tests use short ones).
std::shared_ptr<PeriodicUpdateChecks> startPeriodicUpdateChecks(tunnel::AgentContext& agent,
                                                                std::chrono::nanoseconds period);

// update_check_interval_minutes as a period: 7 days when not positive, and at
// most about 100 years so that clock arithmetic cannot overflow.
std::chrono::nanoseconds periodicCheckPeriod(int64_t minutes);

// When the check after the one due at `tick` is due, the previous check having
// ended at `now`: one period later, or at once when that moment has passed;
// further missed periods are dropped, not queued.
std::chrono::steady_clock::time_point nextPeriodicTick(std::chrono::steady_clock::time_point tick,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds period);

}  // namespace corvane::update
