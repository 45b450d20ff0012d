// WebSocket sessions: "ws_open" dials the target, the session reader copies every
// target message to the gateway as "ws_data", "ws_data" and "ws_close" from the
// gateway are written to the target. All of one session runs on its lane's strand.
#include "relay/ws_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/message_limit.hpp"
#include "net/url.hpp"
#include "protocol/base64.hpp"
#include "relay/error_record.hpp"
#include "relay/gateway_outbox.hpp"
#include "relay/handlers.hpp"
#include "relay/session_task.hpp"
#include "relay/ws_policy.hpp"
#include "tunnel/context.hpp"
#include "tunnel/control_channel.hpp"

namespace corvane::relay {
namespace asio = boost::asio;
using tunnel::AgentContext;
using tunnel::WSSession;

namespace {

constexpr auto kWSHandshakeLimit = std::chrono::seconds(45);
constexpr uint64_t kWSReadLimit = net::kMaxMessageSize;

constexpr std::string_view kWSError = "ws_error";

// The failed open is logged always, then reported; nothing was registered.
asio::awaitable<void> reportDialFailure(tunnel::ControlChannel& channel, const std::string& requestID,
                                        const std::string& target, std::string code, std::string message,
                                        const net::WSDialFailure& failure) {
  log::logf("ws_open dial failed request_id={} target={} code={} status={} status_text={} err={}", requestID,
            net::maskedURL(target), code, failure.status, log::quote(failure.statusText),
            failure.error.message);
  auto sent = sendErrorRecord(channel, kWSError, requestID, code, std::move(message));
  co_await std::move(sent);
}

// Copies target messages to the gateway until the target closes or fails, then ends
// the session. Reads go on while a window of messages is on its way; a slow gateway
// still slows the target down instead of filling memory.
asio::awaitable<void> readWSSession(std::shared_ptr<AgentContext> agent,
                                    std::shared_ptr<tunnel::ControlChannel> channel,
                                    std::shared_ptr<WSSession> session) {
  const std::string& id = session->RequestID;
  auto outbox = std::make_shared<GatewayOutbox>(std::move(channel), session->Conn->executor());
  bool first = true;
  std::string report;
  for (;;) {
    net::WSReadResult read = co_await session->Conn->read();
    if (read.kind == net::WSReadResult::Kind::message) {
      if (first) {
        first = false;
        agent->debugf("ws_first_frame request_id={} type={} len={} preview={}", id, read.text ? 1 : 2,
                      read.payload.size(), log::quote(payloadPreview(read.payload)));
      }
      metrics::relayBytes(metrics::SessionKind::ws, metrics::Direction::fromTarget, read.payload.size());
      auto queued = outbox->send(protocol::encodeWSData(id, read.text ? "text" : "binary", read.payload));
      co_await std::move(queued);
      continue;
    }
    // Never read again after a failed read: the stream is done.
    if (read.kind == net::WSReadResult::Kind::closed) {
      agent->debugf("ws_read close request_id={} code={} text={}", id, read.closeCode,
                    log::quote(read.closeReason));
      protocol::WSClose close;
      close.request_id = id;
      close.code = read.closeCode;
      close.message = read.closeReason;
      report = protocol::encode(close);
    } else {
      agent->debugf("ws_read failed request_id={} err={}", id, read.error.message);
      report = errorRecord(kWSError, id, "TARGET_WS_READ_FAILED", read.error.message);
    }
    break;
  }
  // The report goes out after the messages before it, and before the session leaves.
  auto queued = outbox->send(std::move(report));
  co_await std::move(queued);
  auto flushed = outbox->flush();
  co_await std::move(flushed);
  agent->debugf("ws_session end request_id={}", id);
  // A newer session under a reused request id stays registered.
  agent->wsSessions().popIf(id, session.get());
  session->Backlog.abandon();
  session->Conn->closeNow();
}

// What a queued write does besides a message (whose kind is its opcode).
constexpr int kCloseWithFrame = static_cast<int>(net::WSOpcode::close);
constexpr int kCloseWithoutFrame = -1;

// Writes what waits for the target, in order, until nothing is left. A failed
// message write is reported and the session goes on; a close ends it.
asio::awaitable<void> writeWSBacklog(std::shared_ptr<AgentContext> agent,
                                     std::shared_ptr<WSSession> session) {
  const std::string& id = session->RequestID;
  while (auto next = session->Backlog.next()) {
    if (next->kind == kCloseWithFrame || next->kind == kCloseWithoutFrame) {
      session->Backlog.abandon();
      if (next->kind == kCloseWithFrame)
        tunnel::closeWSSession(session, std::move(next->bytes));
      else
        session->Conn->closeNow();
      co_return;
    }
    const std::string& payload = next->bytes;
    const std::string& opcode = next->note;
    auto write = tunnel::writeSessionMessage(session, static_cast<net::WSOpcode>(next->kind), payload);
    Status written = co_await std::move(write);
    session->Backlog.finished(payload.size());
    if (!written) {
      if (session->Backlog.abandoned()) co_return;  // ended elsewhere, and reported there
      agent->debugf("ws_write failed request_id={} opcode={} len={} err={}", id, opcode, payload.size(),
                    written.error().message);
      auto sent = sendErrorRecord(*agent, kWSError, id, "TARGET_WS_WRITE_FAILED", written.error().message);
      co_await std::move(sent);
      continue;
    }
    metrics::relayBytes(metrics::SessionKind::ws, metrics::Direction::toTarget, payload.size());
    if (next->kind == static_cast<int>(net::WSOpcode::text)) {
      agent->debugf("ws_write ok request_id={} opcode={} len={} preview={}", id, opcode, payload.size(),
                    log::quote(payloadPreview(payload)));
    } else {
      agent->debugf("ws_write ok request_id={} opcode={} len={}", id, opcode, payload.size());
    }
  }
}

// Ends a session whose target does not take what waits for it, with the write failure.
asio::awaitable<void> endUnreadWSSession(AgentContext& agent, std::shared_ptr<WSSession> session,
                                         size_t limit) {
  session->Backlog.abandon();
  agent.wsSessions().popIf(session->RequestID, session.get());
  session->Conn->closeNow();
  agent.debugf("ws_write failed request_id={} err=target is not reading", session->RequestID);
  auto sent = sendErrorRecord(
      agent, kWSError, session->RequestID, "TARGET_WS_WRITE_FAILED",
      fmt::format("websocket: target is not reading: more than {} MiB waiting to be written", limit >> 20));
  co_await std::move(sent);
}

// Queues a write for the target, starting the writer when none runs. A target that
// takes nothing while the backlog is full is not reading: its session ends.
asio::awaitable<void> queueWSWrite(AgentContext& agent, const asio::any_io_executor& executor,
                                   std::shared_ptr<WSSession> session, PendingWrite write) {
  const bool closing = write.kind == kCloseWithFrame || write.kind == kCloseWithoutFrame;
  auto queued = pushWhenRoom(session->Backlog, std::move(write));
  switch (co_await std::move(queued)) {
    case WriteBacklog::Push::startWriter:
      spawnSessionTask(executor, "ws session writer", writeWSBacklog(agent.share(), session));
      break;
    case WriteBacklog::Push::overLimit: {
      auto ended = endUnreadWSSession(agent, session, session->Backlog.limit());
      co_await std::move(ended);
      break;
    }
    case WriteBacklog::Push::abandoned:
      if (closing) session->Conn->closeNow();
      break;
    case WriteBacklog::Push::queued:
      if (closing) closeWhenStalled(executor, session->Backlog, [session] { session->Conn->closeNow(); });
      break;
  }
}

}  // namespace

net::WSDialOptions buildTargetWSDialer(bool skipVerify) {
  net::WSDialOptions dialer;
  dialer.handshakeTimeout = kWSHandshakeLimit;
  dialer.skipVerify = skipVerify;
  dialer.useEnvironmentProxy = true;
  dialer.readLimit = kWSReadLimit;
  return dialer;
}

asio::awaitable<void> handleWSOpen(AgentContext& agent, Channel channel, protocol::WSOpen open) {
  const std::string& id = open.request_id;
  Result<std::string> formed = wsTargetURL(open.target_url, agent.cfg().TargetURL, open.path);
  if (!formed) {
    agent.debugf("ws_open refused request_id={} err={}", id, formed.error().message);
    auto sent = sendErrorRecord(*channel, kWSError, id, "TARGET_WS_UNREACHABLE", formed.error().message);
    co_await std::move(sent);
    co_return;
  }
  std::string target = std::move(formed).value();
  WSHandshake handshake = wsHandshakeFor(open);

  net::WSDialOptions dialer = buildTargetWSDialer(open.target_tls_insecure_skip_verify);
  dialer.url = target;
  dialer.headers.assign(handshake.headers.begin(), handshake.headers.end());
  dialer.subprotocols = handshake.subprotocols;

  agent.debugf("ws_open headers request_id={} host={} origin={} forwarded_origin={} target={}", id,
               log::quote(handshake.header("Host")), log::quote(handshake.header("Origin")),
               log::quote(handshake.header("X-Forwarded-Origin")), target);

  // A name that is not a token could carry header lines of its own into the request.
  if (Status subprotocols = checkSubprotocols(handshake.subprotocols); !subprotocols) {
    net::WSDialFailure refused{subprotocols.error()};
    auto sent = reportDialFailure(*channel, id, target, "TARGET_WS_BAD_HANDSHAKE", refused.error.message, refused);
    co_await std::move(sent);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto dial = net::dialWebSocket(executor, std::move(dialer));
  net::WSDialResult dialed = co_await std::move(dial);
  if (auto* failure = std::get_if<net::WSDialFailure>(&dialed)) {
    std::string code = "TARGET_WS_UNREACHABLE";
    std::string message = failure->error.message;
    if (failure->status != 0 && failure->status != 101) {
      code = "TARGET_WS_BAD_HANDSHAKE";
      message = fmt::format("bad handshake: upstream status={} ({})", failure->status, failure->statusText);
    }
    auto sent = reportDialFailure(*channel, id, target, std::move(code), std::move(message), *failure);
    co_await std::move(sent);
    co_return;
  }

  auto conn = std::get<std::shared_ptr<net::WSConnection>>(std::move(dialed));
  agent.debugf("ws_open ok request_id={} target={}", id, target);
  auto session = std::make_shared<WSSession>(id, target, std::move(conn));
  // The session belongs to the connection its open came on; that one may have
  // ended while the dial ran, and then the target gets a normal close.
  if (!agent.wsSessions().setUnless(session, [&] { return channel->closed(); })) {
    agent.debugf("ws_open late request_id={} target={}: its gateway connection ended", id, target);
    tunnel::closeWSSession(std::move(session), 1000, "gateway connection closed");
    co_return;
  }
  protocol::WSOpenOK ok;
  ok.request_id = id;
  (void)co_await channel->writeJSON(ok);
  // Started after "ws_open_ok" is queued, so no "ws_data" can overtake it.
  spawnSessionTask(executor, "ws session reader",
                   readWSSession(agent.share(), std::move(channel), std::move(session)));
}

asio::awaitable<void> handleWSData(AgentContext& agent, Channel, protocol::WSData data) {
  const std::string& id = data.request_id;
  auto session = agent.wsSessions().get(id);
  if (!session || !session->Conn) co_return;
  auto payload = protocol::base64::decode(data.data_base64);
  if (!payload) co_return;

  bool text = data.opcode == "text";
  auto opcode = text ? net::WSOpcode::text : net::WSOpcode::binary;
  auto executor = co_await asio::this_coro::executor;
  auto queued = queueWSWrite(agent, executor, session,
                             {static_cast<int>(opcode), std::move(payload).value(), data.opcode});
  co_await std::move(queued);
}

asio::awaitable<void> handleWSClose(AgentContext& agent, Channel, protocol::WSClose close) {
  const std::string& id = close.request_id;
  auto session = agent.wsSessions().pop(id);
  if (!session || !session->Conn) co_return;
  agent.debugf("ws_close request_id={} code={} message={}", id, close.code, log::quote(close.message));

  // After the messages queued before it. A reason too long for a close frame means no
  // close frame; the connection still closes.
  PendingWrite closing{kCloseWithoutFrame, {}, {}};
  if (auto frame = wsCloseFrameFor(close.code, close.message))
    closing = {kCloseWithFrame, wsClosePayload(*frame), {}};
  auto executor = co_await asio::this_coro::executor;
  auto queued = queueWSWrite(agent, executor, session, std::move(closing));
  co_await std::move(queued);
}

asio::awaitable<void> endWSSessionBehind(AgentContext& agent, std::string requestID, size_t limit) {
  auto session = agent.wsSessions().get(requestID);
  if (!session || !session->Conn || session->Backlog.abandoned()) co_return;
  auto ended = endUnreadWSSession(agent, std::move(session), limit);
  co_await std::move(ended);
}

}  // namespace corvane::relay
