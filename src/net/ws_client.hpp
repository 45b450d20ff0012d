// WebSocket connections (RFC 6455) over TCP or TLS. The client dials, with an
// optional HTTP proxy from the environment: the control connection to the gateway
// and WebSocket sessions to targets. The server's end of the same connection
// (net/ws_accept.hpp) serves the development gateway.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "net/message_limit.hpp"

namespace corvane::net {

class NameResolver;

struct WSDialOptions {
  std::string url;  // ws:// or wss:// (any letter case)
  // Extra handshake headers; a "Host" entry replaces the request's Host.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(45);
  bool skipVerify = false;
  bool useEnvironmentProxy = true;
  uint64_t readLimit = kMaxMessageSize;
  std::shared_ptr<NameResolver> resolver;  // for the name lookup; empty: the system's
};

struct WSDialFailure {
  Error error;
  int status = 0;          // the server's status when it answered the upgrade, else 0
  std::string statusText;  // "403 Forbidden"
};

enum class WSOpcode : int { text = 1, binary = 2, close = 8, ping = 9 };

// One message of a batch: text, binary or ping (a ping's payload is at most 125 bytes).
struct WSOutgoing {
  WSOpcode opcode = WSOpcode::text;
  std::string_view payload;
};

struct WSReadResult {
  enum class Kind { message, closed, failed } kind = Kind::failed;
  std::string payload;  // message
  bool text = false;    // message
  bool validUTF8 = false;  // message: text found valid UTF-8 (invalid bytes are passed on as they are)
  int closeCode = 0;    // closed: the peer's code, 1005 when its close frame had none
  std::string closeReason;
  Error error;  // closed and failed
};

// One open WebSocket connection. Reads and writes must run on executor();
// one read and one write may be pending at once. closeNow() may be called from anywhere.
class WSConnection {
 public:
  virtual ~WSConnection() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads one whole message (all frames). Never call again after a result other than message.
  virtual boost::asio::awaitable<WSReadResult> read() = 0;
  // Writes one message; for close, `payload` is the close frame's payload (code + reason).
  virtual boost::asio::awaitable<Status> write(WSOpcode opcode, std::string_view payload) = 0;
  // Writes several messages in this order and sends them together: each is framed
  // into one buffer, which leaves in as few system calls as the socket allows, on
  // the same write path as every other frame (pongs and close frames included).
  virtual boost::asio::awaitable<Status> writeBatch(std::span<const WSOutgoing> messages) = 0;
  // The largest message read() accepts from now on.
  virtual void setReadLimit(uint64_t limit) = 0;
  // Closes the network connection at once, without a close frame. Idempotent.
  virtual void closeNow() = 0;

  // For liveness checks, on executor() only: when bytes last arrived from the peer,
  // and since when the send in flight has made no progress (none when nothing waits).
  virtual std::chrono::steady_clock::time_point lastReceived() const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> sendStalledSince() const = 0;
  // Sends issued to the network so far (one system call each over plain TCP).
  virtual uint64_t sends() const = 0;
};

using WSDialResult = std::variant<std::shared_ptr<WSConnection>, WSDialFailure>;

// Dials on `executor` (a strand: the connection's operations run there).
boost::asio::awaitable<WSDialResult> dialWebSocket(boost::asio::any_io_executor executor, WSDialOptions options);

}  // namespace corvane::net
