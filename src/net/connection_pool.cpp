/*
 * Keeps idle connections in per-key lists and weak references to shared HTTP/2 connections, all
 * under one mutex. put parks a connection with the time it was parked and starts the reaper
 * coroutine when none is running. take pops the newest connection and discards any whose peer has
 * closed it. The reaper trims expired connections from the front of each list and sleeps until the
 * next one is due. shutdown empties both maps, wakes the reaper so it sees shutDown_ and ends, and
 * closes the live shared connections on the shared executor.
 */
#include "net/connection_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/serial_executor.hpp"

namespace corvane::net {

namespace asio = boost::asio;

// A peek that returns 0 (end of stream) or more (a byte nobody asked for) counts as closed. Only
// "would block" or an interrupted call shows an open, quiet socket; any other error counts as
// closed.
bool peerStillOpen(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(asio::any_io_executor executor, Limits limits) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(executor), limits));
}

ConnectionPool::ConnectionPool(asio::any_io_executor executor, Limits limits)
    : executor_(serialExecutor(executor)), sharedExecutor_(serialExecutor(executor)), limits_(limits) {}

ConnectionPool::~ConnectionPool() = default;

// Pops from the back, so the most recently parked connection comes first. One that fails stillOpen
// is destroyed at the end of its pass and the loop tries the next; null comes back once the key
// has none left.
std::unique_ptr<IdleConnection> ConnectionPool::take(const PoolKey& key) {
  for (;;) {
    std::unique_ptr<IdleConnection> c;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto& parked = it->second;
      c = std::move(parked.back().connection);
      parked.pop_back();
      --count_;
      if (parked.empty()) idle_.erase(it);
    }
    // Checked outside the lock: over TLS this runs what arrived through the session.
    if (c->stillOpen()) return c;
  }
}

// When the pool is shut down or the key is full, the connection is not parked and is destroyed on
// return. reaping_ lets only one reaper be started, and it is started outside the lock.
void ConnectionPool::put(const PoolKey& key, std::unique_ptr<IdleConnection> connection) {
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    auto& parked = idle_[key];
    if (parked.size() >= limits_.maxIdlePerKey) return;  // `connection` closes on the way out
    parked.push_back({std::move(connection), std::chrono::steady_clock::now()});
    ++count_;
    if (reaping_) return;
    reaping_ = true;
  }
  startReaper();
}

// Idle connections are swapped out under the lock and destroyed outside it, when `closing` leaves
// scope. The reaper's timer is canceled on executor_, where wakeReaper_ lives; shared connections
// are closed on the shared executor, where they must be used.
void ConnectionPool::shutdown() {
  std::map<PoolKey, std::vector<Parked>> closing;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    closing.swap(idle_);
    count_ = 0;
  }
  asio::post(executor_, [self = shared_from_this()] {
    if (self->wakeReaper_) self->wakeReaper_();
  });
  asio::post(sharedExecutor_, [self = shared_from_this()] {
    std::map<PoolKey, std::vector<std::weak_ptr<SharedConnection>>> shared;
    {
      std::lock_guard lock(self->mu_);
      shared.swap(self->shared_);
    }
    for (auto& [key, list] : shared)
      for (auto& weak : list)
        if (auto c = weak.lock()) c->close();
  });
}

bool ConnectionPool::shutDown() const {
  std::lock_guard lock(mu_);
  return shutDown_;
}

// Expired entries for the key are pruned first. The first live connection other than `except` that
// accepts a stream wins, and a key left with no entries is removed.
std::shared_ptr<SharedConnection> ConnectionPool::findShared(const PoolKey& key,
                                                             const SharedConnection* except) {
  std::lock_guard lock(mu_);
  auto it = shared_.find(key);
  if (it == shared_.end()) return nullptr;
  auto& list = it->second;
  std::erase_if(list, [](const std::weak_ptr<SharedConnection>& w) { return w.expired(); });
  for (auto& weak : list) {
    if (auto c = weak.lock(); c && c.get() != except && c->acceptsStream()) return c;
  }
  if (list.empty()) shared_.erase(it);
  return nullptr;
}

void ConnectionPool::addShared(const PoolKey& key, const std::shared_ptr<SharedConnection>& connection) {
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  // An ended connection leaves its memory behind its weak reference: drop those of
  // every key, or each target the gateway ever named would keep one.
  for (auto it = shared_.begin(); it != shared_.end();) {
    std::erase_if(it->second, [](const std::weak_ptr<SharedConnection>& w) { return w.expired(); });
    it = it->second.empty() ? shared_.erase(it) : std::next(it);
  }
  shared_[key].push_back(connection);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

// One timer for the pool: it wakes when the oldest idle connection's time is up,
// closes every connection whose time is up, and ends when none is left. It holds
// the pool only while connections are parked, and nothing ever waits for it.
void ConnectionPool::startReaper() {
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->executor_);
        for (;;) {
          std::vector<std::unique_ptr<IdleConnection>> expired;
          std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
          {
            std::lock_guard lock(self->mu_);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = self->idle_.begin(); it != self->idle_.end();) {
              auto& parked = it->second;
              // Entries are oldest first, so the expired ones form a prefix. Example: with a 90s
              // timeout and connections parked at 0s, 50s and 100s, at 95s stale is 1 and next is
              // 140s.
              size_t stale = 0;
              while (stale < parked.size() && parked[stale].since + self->limits_.idleTimeout <= now) ++stale;
              for (size_t i = 0; i < stale; ++i) expired.push_back(std::move(parked[i].connection));
              parked.erase(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(stale));
              self->count_ -= stale;
              if (parked.empty()) {
                it = self->idle_.erase(it);
                continue;
              }
              next = std::min(next, parked.front().since + self->limits_.idleTimeout);
              ++it;
            }
            if (self->idle_.empty() || self->shutDown_) {
              self->reaping_ = false;
              co_return;  // `expired` closes here, after the lock is released
            }
          }
          // Expired connections are destroyed here, before the wait and without the lock.
          expired.clear();
          timer.expires_at(next);
          // Captures the timer by reference and is set only for this one wait. A cancel just ends
          // the wait early, and the loop then rechecks shutDown_.
          self->wakeReaper_ = [&timer] { timer.cancel(); };
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          self->wakeReaper_ = nullptr;
        }
      },
      asio::detached);
}

}  // namespace corvane::net
