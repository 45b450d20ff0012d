#include "agent/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>

#include "common/serial_executor.hpp"
#include "log/log.hpp"
#include "tunnel/context.hpp"

namespace corvane::agent {
namespace asio = boost::asio;
namespace {

constexpr size_t kStrandCount = 128;
constexpr size_t kPendingLimit = 8 << 20;

void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::logf("handler failed: {}", ex.what());
  } catch (...) {
    log::line("handler failed: unknown error");
  }
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor executor) : executor_(std::move(executor)) {
  strands_.reserve(kStrandCount);
  for (size_t i = 0; i < kStrandCount; ++i) strands_.push_back(serialExecutor(executor_));
}

const asio::any_io_executor& Dispatcher::strandFor(std::string_view key) const {
  return strands_[std::hash<std::string_view>{}(key) % strands_.size()];
}

void Dispatcher::dispatch(std::shared_ptr<AgentContext> agent, SessionKind kind, std::string_view requestID,
                          Task task, size_t bytes) {
  if (kind == SessionKind::none) {
    // The lambda keeps the agent alive while its task runs.
    asio::co_spawn(
        serialExecutor(executor_),
        [agent = std::move(agent), task = std::move(task)]() mutable -> Task { co_await std::move(task); },
        logEscaped);
    return;
  }
  std::string key;
  key.reserve(requestID.size() + 1);
  key.push_back(static_cast<char>(kind));
  key.append(requestID);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = lanes_.try_emplace(key);
    pendingBytes_ += bytes;
    it->second.pending.push_back({std::move(task), bytes});
    start = inserted;  // an existing lane already has a drain task running
  }
  if (start) {
    const asio::any_io_executor& strand = strandFor(key);
    asio::co_spawn(strand, drain(std::move(agent), std::move(key)), logEscaped);
  }
}

asio::awaitable<void> Dispatcher::drain(std::shared_ptr<AgentContext> agent, std::string key) {
  for (;;) {
    Message next;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it->second.pending.empty()) {
        lanes_.erase(it);
        co_return;
      }
      next = std::move(it->second.pending.front());
      it->second.pending.pop_front();
      pendingBytes_ -= next.bytes;
    }
    try {
      co_await std::move(next.task);
    } catch (...) {
      logEscaped(std::current_exception());
    }
    // Give the strand's other work its turn (the session's target writer among it):
    // a lane that the reader keeps filling must not starve the writes it queues.
    auto yield = asio::post(asio::use_awaitable);
    co_await std::move(yield);
  }
}

bool Dispatcher::backedUp() const {
  std::lock_guard lock(mu_);
  return pendingBytes_ > kPendingLimit;
}

size_t Dispatcher::activeLanes() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace corvane::agent
