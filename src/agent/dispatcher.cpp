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

// Runs `task` on `executor`, keeping the agent alive while it runs.
void spawnWithAgent(const asio::any_io_executor& executor, std::shared_ptr<AgentContext> agent, Task task) {
  asio::co_spawn(
      executor, [agent = std::move(agent), task = std::move(task)]() mutable -> Task { co_await std::move(task); },
      logEscaped);
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor executor, WaitingLimits limits)
    : executor_(std::move(executor)), limits_(limits) {
  strands_.reserve(kStrandCount);
  for (size_t i = 0; i < kStrandCount; ++i) strands_.push_back(serialExecutor(executor_));
}

const asio::any_io_executor& Dispatcher::strandFor(std::string_view key) const {
  return strands_[std::hash<std::string_view>{}(key) % strands_.size()];
}

void Dispatcher::dispatch(std::shared_ptr<AgentContext> agent, SessionKind kind, std::string_view requestID,
                          Task task, size_t bytes, BehindHandler whenBehind) {
  if (kind == SessionKind::none) {
    spawnWithAgent(serialExecutor(executor_), std::move(agent), std::move(task));
    return;
  }
  std::string key;
  key.reserve(requestID.size() + 1);
  key.push_back(static_cast<char>(kind));
  key.append(requestID);
  bool start = false;
  bool behind = false;
  std::deque<Message> dropped;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = lanes_.try_emplace(key);
    Lane& lane = it->second;
    pendingBytes_ += bytes;
    lane.bytes += bytes;
    lane.pending.push_back({std::move(task), bytes, whenBehind != nullptr});
    // Like a backlog, a lane takes one message over the bound when nothing else waits.
    if (whenBehind && lane.bytes > bytes && lane.bytes > limits_.perSession) {
      behind = true;
      dropped = dropData(lane);
      // In its turn too: after an open that is still connecting, which registers the
      // session only when it is done.
      lane.pending.push_back({whenBehind(*agent, std::string(requestID), limits_.perSession), 0, false});
    }
    start = inserted;  // an existing lane already has a drain task running
  }
  dropped.clear();
  const asio::any_io_executor& strand = strandFor(key);
  // At once too, so that a message waiting for the target lets go.
  if (behind) spawnWithAgent(strand, agent, whenBehind(*agent, std::string(requestID), limits_.perSession));
  if (start) asio::co_spawn(strand, drain(std::move(agent), std::move(key)), logEscaped);
}

std::deque<Dispatcher::Message> Dispatcher::dropData(Lane& lane) {
  std::deque<Message> kept;
  std::deque<Message> dropped;
  for (Message& m : lane.pending) (m.droppable ? dropped : kept).push_back(std::move(m));
  for (const Message& m : dropped) {
    lane.bytes -= m.bytes;
    pendingBytes_ -= m.bytes;
  }
  lane.pending = std::move(kept);
  return dropped;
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
      it->second.bytes -= next.bytes;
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
  return pendingBytes_ > limits_.total;
}

size_t Dispatcher::activeLanes() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace corvane::agent
