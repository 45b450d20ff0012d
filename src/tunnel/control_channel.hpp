// The sending side of one control connection. Senders queue encoded messages and
// go on at once; one writer task at a time, on the connection's executor, takes
// everything queued whenever it runs and hands it to the connection as one batch
// (one gather write). The queue is bounded in bytes: a sender that finds it full waits for
// room, so a slow gateway slows the senders (the session readers) down instead of
// growing memory. Messages leave whole, in the order they were queued.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "protocol/codec.hpp"

namespace corvane::net {
class WSConnection;
}

namespace corvane::tunnel {

class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  static constexpr size_t kQueueLimit = 8u << 20;

  explicit ControlChannel(std::shared_ptr<net::WSConnection> conn, size_t queueLimit = kQueueLimit);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Queues one text message. Returns at once while the queue has room (a message
  // larger than the whole bound waits for an empty queue); "connection is not
  // available" once the channel is closed, also to a sender still waiting.
  boost::asio::awaitable<Status> writeJSON(std::string line);
  template <class Record>
  boost::asio::awaitable<Status> writeJSON(const Record& record) {
    return writeJSON(protocol::encode(record));
  }
  // Queues a WebSocket ping frame; never waits.
  void ping();
  // When the latest ping left, behind whatever was queued before it (the clock's
  // epoch before the first one): the gateway can answer no earlier.
  std::chrono::steady_clock::time_point lastPingWritten() const;

  // Ends the channel: what is queued is dropped, waiting senders fail, nothing more
  // is accepted and the writer stops. The first `why` given is kept as the reason.
  // Idempotent, from any thread.
  void end(std::optional<Error> why = std::nullopt);
  // Ends the channel and closes the connection, so that its reader ends too.
  void close(std::optional<Error> why = std::nullopt);
  // Whether the channel has ended; lock-free, so that it may be asked under another lock.
  bool closed() const;
  // Why the channel was closed, when it was closed for a reason (a failed write, a
  // gateway that stopped answering).
  std::optional<Error> closeReason() const;

  net::WSConnection& connection() const { return *conn_; }
  // Batches handed to the connection so far; each leaves in one gather write.
  uint64_t batches() const;
  // Bytes queued or being written.
  size_t queuedBytes() const;

 private:
  struct State;
  void startWriter();
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<ControlChannel> self);

  const std::shared_ptr<net::WSConnection> conn_;
  const size_t queueLimit_;
  std::unique_ptr<State> state_;
  std::atomic<bool> ended_{false};
};

}  // namespace corvane::tunnel
