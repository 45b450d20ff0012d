// Open stream sessions (WebSocket, TCP, gRPC), shared by reference between their
// registry and the tasks that serve them, and the operations that end them all
// when the control connection goes away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async_mutex.hpp"
#include "common/result.hpp"
#include "common/write_backlog.hpp"
#include "net/async_pipe.hpp"
#include "net/ws_client.hpp"
#include "tunnel/registry.hpp"

namespace corvane::tunnel {

// What may wait for one target that does not read; beyond it the session ends.
inline constexpr size_t targetBacklogLimit = 16 << 20;

struct WSSession {
  WSSession(std::string requestID, std::string targetURL, std::shared_ptr<net::WSConnection> conn)
      : RequestID(std::move(requestID)),
        TargetURL(std::move(targetURL)),
        Conn(std::move(conn)),
        WriteMu(Conn ? Conn->executor() : boost::asio::any_io_executor{}) {
    // A large message leaves in several sends; each one that ends is progress.
    if (Conn) Backlog.watchSends([conn = Conn.get()] { return conn->sendStalledSince(); });
  }

  std::string RequestID;
  std::string TargetURL;
  std::shared_ptr<net::WSConnection> Conn;
  std::chrono::system_clock::time_point OpenedAt = std::chrono::system_clock::now();
  AsyncMutex WriteMu;  // every message written to Conn goes through writeSessionMessage
  WriteBacklog Backlog{targetBacklogLimit};  // on the session's strand only
};

struct TCPSession : std::enable_shared_from_this<TCPSession> {
  TCPSession(std::string requestID, std::string targetURL, boost::asio::ip::tcp::socket conn)
      : RequestID(std::move(requestID)),
        TargetURL(std::move(targetURL)),
        Conn(std::move(conn)),
        WriteMu(Conn.get_executor()) {}

  // Closes the connection at once; safe from any task. A pending read or write fails.
  void closeNow();
  // Half-close (the target reads end of stream), then close; safe from any task.
  void shutdownSendAndClose();

  std::string RequestID;
  std::string TargetURL;
  boost::asio::ip::tcp::socket Conn;  // used on its own executor only
  std::chrono::system_clock::time_point OpenedAt = std::chrono::system_clock::now();
  AsyncMutex WriteMu;
  WriteBacklog Backlog{targetBacklogLimit};  // on Conn's executor only
};

struct GRPCStreamSession {
  std::string RequestID;
  std::string TargetURL;
  std::chrono::system_clock::time_point OpenedAt = std::chrono::system_clock::now();
  std::shared_ptr<net::AsyncPipe> PipeW;  // its reading end is the upstream request body
  std::function<void()> Cancel;           // aborts the upstream request; safe to call twice
};

// Writes one message (opcode 1 text, 2 binary, 8 close) on the session's connection
// under its WriteMu. "session connection is not available" without a connection.
boost::asio::awaitable<Status> writeSessionMessage(std::shared_ptr<WSSession> session, net::WSOpcode opcode,
                                                   std::string_view payload);

// Sends the target a close frame (`code`, `reason`) and closes the connection, on
// a task of its own so that no target can hold up anyone else.
void closeWSSession(std::shared_ptr<WSSession> session, int code, std::string_view reason);
// The same with the close frame's payload made already.
void closeWSSession(std::shared_ptr<WSSession> session, std::string closePayload);
// Empties a registry and ends each of its sessions: every WebSocket target gets a close
// frame (1011, reason), each on its own task so that no target can hold up the others.
void closeAllWSSessions(SessionRegistry<WSSession>& sessions, std::string reason);
void closeAllTCPSessions(SessionRegistry<TCPSession>& sessions);
void closeAllGRPCSessions(SessionRegistry<GRPCStreamSession>& sessions);

}  // namespace corvane::tunnel
