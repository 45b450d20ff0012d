// Raw TCP sessions: "tcp_open" connects to the target's host and port, the session
// reader sends what the target sends as "tcp_data", "tcp_data" and "tcp_close" from
// the gateway are applied to the connection. All of one session runs on its lane's strand.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/tcp_dial.hpp"
#include "net/transfer_steps.hpp"
#include "net/url.hpp"
#include "protocol/base64.hpp"
#include "relay/error_record.hpp"
#include "relay/gateway_outbox.hpp"
#include "relay/handlers.hpp"
#include "relay/session_task.hpp"
#include "relay/tcp_policy.hpp"
#include "tunnel/context.hpp"
#include "tunnel/control_channel.hpp"

namespace corvane::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tunnel::AgentContext;
using tunnel::TCPSession;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 32'768;

// Texts an operator can act on; a read on a connection the agent closed itself is
// not a network fault.
std::string ioErrorText(std::string_view op, const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return std::string(op) + " tcp: use of closed network connection";
  return std::string(op) + " tcp: " + ec.message();
}

constexpr std::string_view kTCPError = "tcp_error";

// Resolves and connects within `limit`; the connection itself gets no deadline.
asio::awaitable<Result<tcp::socket>> connectTarget(const asio::any_io_executor& executor, const TCPAddress& address,
                                                   std::chrono::steady_clock::duration limit) {
  // Like the usual dialers, an empty host means this machine.
  std::string host = address.host.empty() ? "localhost" : address.host;
  auto resolver = net::systemResolver(executor);
  beast::tcp_stream stream(executor);
  auto dial = net::dialTCP(*resolver, stream, host, address.port, std::chrono::steady_clock::now() + limit,
                             net::ConnectionLife::unlimited);
  auto failure = co_await std::move(dial);
  if (failure) {
    std::string cause = failure->ec == beast::error::timeout ? "i/o timeout" : failure->ec.message();
    co_return Error(failure->context + ": " + cause, failure->ec);
  }
  stream.expires_never();
  co_return stream.release_socket();
}

// Copies what the target sends to the gateway, one "tcp_data" per read, until the
// target's stream ends or fails. While the target is quiet the session holds no read
// buffer: it waits for readability first and drops the buffer after a read that
// emptied the socket.
// Everything goes out on the control connection the session belongs to.
asio::awaitable<void> readTCPSession(std::shared_ptr<AgentContext> agent,
                                     std::shared_ptr<tunnel::ControlChannel> channel,
                                     std::shared_ptr<TCPSession> session) {
  const std::string& id = session->RequestID;
  tcp::socket& socket = session->Conn;
  // Reads go on while a window of chunks is on its way; a slow gateway still slows the
  // reads down instead of filling memory.
  auto outbox = std::make_shared<GatewayOutbox>(std::move(channel), socket.get_executor());
  std::unique_ptr<char[]> buffer;
  error_code ec;
  for (;;) {
    if (!buffer) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    }
    size_t n = co_await socket.async_read_some(asio::buffer(buffer.get(), kReadChunk),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      metrics::relayBytes(metrics::SessionKind::tcp, metrics::Direction::fromTarget, n);
      auto queued = outbox->send(protocol::encodeTCPData(id, std::string_view(buffer.get(), n)));
      co_await std::move(queued);
    }
    if (ec) break;
    // A short read took everything the target had sent: the session is quiet for now.
    if (n < kReadChunk) buffer.reset();
  }

  // A newer session under a reused request id stays registered.
  agent->tcpSessions().popIf(id, session.get());
  session->Backlog.abandon();
  error_code ignored;
  socket.close(ignored);
  if (ec == asio::error::eof) {
    protocol::TCPClose close;
    close.request_id = id;
    close.code = 1000;
    close.message = "target closed";
    auto queued = outbox->send(protocol::encode(close));
    co_await std::move(queued);
  } else {
    auto queued = outbox->send(errorRecord(kTCPError, id, "TARGET_TCP_READ_FAILED", ioErrorText("read", ec)));
    co_await std::move(queued);
  }
  auto flushed = outbox->flush();
  co_await std::move(flushed);
}

enum TCPWrite : int { tcpBytes, tcpHalfClose };

// Writes what waits for the target, in order, until nothing is left. A failed write
// ends the session.
asio::awaitable<void> writeTCPBacklog(std::shared_ptr<AgentContext> agent,
                                      std::shared_ptr<TCPSession> session) {
  const std::string& id = session->RequestID;
  while (auto next = session->Backlog.next()) {
    if (next->kind == tcpHalfClose) {
      // The target reads end of stream; its reader then reports how the session ended.
      session->Backlog.abandon();
      session->shutdownSendAndClose();
      co_return;
    }
    error_code ec;
    {
      // No deadline: a target that stops reading holds up only this session.
      auto guard = co_await session->WriteMu.lock();
      // Each send that ends is progress: a slow target may take one large write for long.
      auto eachSend = net::transferAllNoting([&backlog = session->Backlog] { backlog.progressed(); });
      co_await asio::async_write(session->Conn, asio::buffer(next->bytes), eachSend,
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    session->Backlog.finished(next->bytes.size());
    if (!ec) {
      metrics::relayBytes(metrics::SessionKind::tcp, metrics::Direction::toTarget, next->bytes.size());
      continue;
    }
    if (session->Backlog.abandoned()) co_return;  // ended elsewhere, and reported there
    session->Backlog.abandon();
    agent->tcpSessions().popIf(id, session.get());
    session->closeNow();
    auto sent = sendErrorRecord(*agent, kTCPError, id, "TARGET_TCP_WRITE_FAILED", ioErrorText("write", ec));
    co_await std::move(sent);
    co_return;
  }
}

// Ends a session whose target does not take what waits for it, with the write failure.
asio::awaitable<void> endUnreadTCPSession(AgentContext& agent, std::shared_ptr<TCPSession> session,
                                          size_t limit) {
  session->Backlog.abandon();
  agent.tcpSessions().popIf(session->RequestID, session.get());
  session->closeNow();
  auto sent = sendErrorRecord(
      agent, kTCPError, session->RequestID, "TARGET_TCP_WRITE_FAILED",
      fmt::format("write tcp: target is not reading: more than {} MiB waiting to be written", limit >> 20));
  co_await std::move(sent);
}

// Queues a write for the target, starting the writer when none runs. A target that
// takes nothing while the backlog is full is not reading: its session ends.
asio::awaitable<void> queueTCPWrite(AgentContext& agent, const asio::any_io_executor& executor,
                                    std::shared_ptr<TCPSession> session, PendingWrite write) {
  const int kind = write.kind;
  auto queued = pushWhenRoom(session->Backlog, std::move(write));
  switch (co_await std::move(queued)) {
    case WriteBacklog::Push::startWriter:
      spawnSessionTask(executor, "tcp session writer", writeTCPBacklog(agent.share(), session));
      break;
    case WriteBacklog::Push::overLimit: {
      auto ended = endUnreadTCPSession(agent, session, session->Backlog.limit());
      co_await std::move(ended);
      break;
    }
    case WriteBacklog::Push::abandoned:
      if (kind == tcpHalfClose) session->closeNow();
      break;
    case WriteBacklog::Push::queued:
      if (kind == tcpHalfClose) closeWhenStalled(executor, session->Backlog, [session] { session->closeNow(); });
      break;
  }
}

}  // namespace

asio::awaitable<void> handleTCPOpen(AgentContext& agent, Channel channel, protocol::TCPOpen open) {
  const std::string& id = open.request_id;
  std::string target = tcpTargetText(open.target_url, agent.cfg().TargetURL);
  auto url = net::parseURL(target);
  if (!url) {
    auto sent = sendErrorRecord(*channel, kTCPError, id, "INVALID_TARGET", url.error().message);
    co_await std::move(sent);
    co_return;
  }
  TCPAddress address = tcpAddressFor(url->scheme, url->hostPort);

  auto executor = co_await asio::this_coro::executor;
  auto connect = connectTarget(executor, address, std::chrono::seconds(agent.cfg().RequestTimeoutSeconds));
  auto connected = co_await std::move(connect);
  if (!connected) {
    auto sent = sendErrorRecord(*channel, kTCPError, id, "TARGET_TCP_UNREACHABLE", connected.error().message);
    co_await std::move(sent);
    co_return;
  }

  auto session = std::make_shared<TCPSession>(id, target, std::move(connected).value());
  // The session belongs to the connection its open came on; that one may have
  // ended while the connect ran, and then the target sees a normal close.
  if (!agent.tcpSessions().setUnless(session, [&] { return channel->closed(); })) {
    agent.debugf("tcp_open late request_id={} target={}: its gateway connection ended", id, target);
    session->shutdownSendAndClose();
    co_return;
  }
  protocol::TCPOpenOK ok;
  ok.request_id = id;
  (void)co_await channel->writeJSON(ok);
  // Started after "tcp_open_ok" is queued, so no "tcp_data" can overtake it.
  spawnSessionTask(executor, "tcp session reader",
                   readTCPSession(agent.share(), std::move(channel), std::move(session)));
}

asio::awaitable<void> handleTCPData(AgentContext& agent, Channel, protocol::TCPData data) {
  const std::string& id = data.request_id;
  auto session = agent.tcpSessions().get(id);
  if (!session) co_return;
  auto bytes = protocol::base64::decode(data.data_base64);
  if (!bytes) {
    auto sent = sendErrorRecord(agent, kTCPError, id, "INVALID_TCP_DATA", bytes.error().message);
    co_await std::move(sent);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto queued = queueTCPWrite(agent, executor, session, {tcpBytes, std::move(bytes).value(), {}});
  co_await std::move(queued);
}

asio::awaitable<void> handleTCPClose(AgentContext& agent, Channel, protocol::TCPClose close) {
  auto session = agent.tcpSessions().pop(close.request_id);
  if (!session) co_return;
  // After the data queued before it; then the target reads end of stream.
  auto executor = co_await asio::this_coro::executor;
  auto queued = queueTCPWrite(agent, executor, session, {tcpHalfClose, {}, {}});
  co_await std::move(queued);
}

asio::awaitable<void> endTCPSessionBehind(AgentContext& agent, std::string requestID, size_t limit) {
  auto session = agent.tcpSessions().get(requestID);
  if (!session || session->Backlog.abandoned()) co_return;
  auto ended = endUnreadTCPSession(agent, std::move(session), limit);
  co_await std::move(ended);
}

}  // namespace corvane::relay
