// Idle connections to targets kept for later requests (opt-in reuse). A
// connection is parked under the key of everything that made it (scheme, host,
// port, TLS verification, HTTP/2 and h2c), so a request only ever gets one that
// it would have opened itself. Bounded per key; each idle connection is closed
// after the idle limit by one timer for the whole pool, and one found closed by
// its peer is never handed out.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <compare>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::net {

struct PoolKey {
  std::string scheme;
  std::string host;
  std::string port;
  bool skipVerify = false;
  bool http2 = false;
  bool h2c = false;

  auto operator<=>(const PoolKey&) const = default;
};

// A connection between two exchanges; the client that parked it knows its type.
class IdleConnection {
 public:
  virtual ~IdleConnection() = default;
  // Whether the peer has not closed it (nor sent anything it was not asked for)
  // while it was idle. Never blocks.
  virtual bool stillOpen() = 0;
};

// Whether the plain connection `fd` can carry a next exchange: no end of stream and
// no byte waiting (it would be taken for the next response).
bool peerStillOpen(int fd);

// A connection that several exchanges use at once (HTTP/2), while it has room.
// Used on the pool's shared executor only.
class SharedConnection {
 public:
  virtual ~SharedConnection() = default;
  virtual bool acceptsStream() const = 0;
  // Ends it: its streams fail, as when the peer goes away.
  virtual void close() = 0;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  struct Limits {
    size_t maxIdlePerKey = 64;
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  };

  static std::shared_ptr<ConnectionPool> create(boost::asio::any_io_executor executor, Limits limits);
  static std::shared_ptr<ConnectionPool> create(boost::asio::any_io_executor executor) {
    return create(std::move(executor), Limits{});
  }
  ~ConnectionPool();

  // The most recently parked open connection for `key`, or null.
  std::unique_ptr<IdleConnection> take(const PoolKey& key);
  // Parks a connection; closed at once when the key already holds the most allowed.
  void put(const PoolKey& key, std::unique_ptr<IdleConnection> connection);
  size_t idleCount() const;
  // Closes every idle connection and keeps none from now on; the timer ends.
  // Shared connections are closed too.
  void shutdown();

  // Shared connections and the exchanges on them all run on this strand.
  const boost::asio::any_io_executor& sharedExecutor() const { return sharedExecutor_; }
  // A shared connection for `key` with room for one more stream, other than
  // `except`, or null. Each connection drops out by itself once it has ended.
  std::shared_ptr<SharedConnection> findShared(const PoolKey& key, const SharedConnection* except = nullptr);
  void addShared(const PoolKey& key, const std::shared_ptr<SharedConnection>& connection);
  bool shutDown() const;

 private:
  struct Parked {
    std::unique_ptr<IdleConnection> connection;
    std::chrono::steady_clock::time_point since;
  };
  ConnectionPool(boost::asio::any_io_executor executor, Limits limits);
  void startReaper();

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor sharedExecutor_;
  const Limits limits_;
  std::map<PoolKey, std::vector<std::weak_ptr<SharedConnection>>> shared_;
  mutable std::mutex mu_;
  std::map<PoolKey, std::vector<Parked>> idle_;  // oldest first
  size_t count_ = 0;
  bool reaping_ = false;
  bool shutDown_ = false;
  std::function<void()> wakeReaper_;  // set while the reaper waits; used on executor_ only
};

}  // namespace corvane::net
