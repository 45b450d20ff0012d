// The public TCP door: each connection is one TCP session through the agent.
// The client is read only once the agent has connected to the target
// ("tcp_open_ok"), one chunk in flight at a time, and an idle session holds no
// read buffer: it waits for readability, then reads into the loop's one buffer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "gateway/doors.hpp"
#include "log/log.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

struct Session {
  Session(std::shared_ptr<AgentLink> l, std::string i, std::shared_ptr<Inbox> in, tcp::socket s, size_t queueLimit)
      : link(std::move(l)), id(std::move(i)), inbox(std::move(in)), socket(std::move(s)), queueLimit(queueLimit) {}

  std::shared_ptr<AgentLink> link;
  std::string id;
  std::shared_ptr<Inbox> inbox;
  tcp::socket socket;
  size_t queueLimit;
  bool agentDone = false;  // the agent ended the session, or was told it ended

  void forget() {
    agentDone = true;
    link->detach(id);
    inbox->close();
  }
  void tellAgentClosed() {
    protocol::TCPClose close;
    close.request_id = id;
    link->post(protocol::encode(close));
  }
  void closeClient() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
  // The client fell too far behind: drop the session at once, whatever its
  // tasks are waiting for (most likely a write the client does not take).
  void abandon() {
    log::logf("tcp {}: the client fell {} bytes behind; closing the session", id, queueLimit);
    forget();
    tellAgentClosed();
    closeClient();
  }
};

// The agent's messages to the client, in order, until the session ends.
asio::awaitable<void> writeToClient(std::shared_ptr<Session> s) {
  for (;;) {
    Popped popped = co_await s->inbox->pop();
    if (popped.kind == Popped::Kind::overflowed) co_return;  // abandon() did the rest
    if (popped.kind != Popped::Kind::message) {
      // The client ended the session (the reader told the agent), or the agent link went down.
      s->agentDone = true;
      s->closeClient();
      co_return;
    }
    const std::string& type = popped.message.type;
    if (type == "tcp_data") {
      auto data = decodeAs<protocol::TCPData>(popped.message);
      auto bytes = data ? protocol::base64::decode(data->data_base64) : Result<std::string>(data.error());
      if (!bytes) {
        log::logf("tcp {}: invalid tcp_data from the agent: {}", s->id, bytes.error().message);
        s->forget();
        s->tellAgentClosed();
        s->closeClient();
        co_return;
      }
      error_code ec;
      co_await asio::async_write(s->socket, asio::buffer(bytes.value()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s->forget();
        s->tellAgentClosed();
        s->closeClient();
        co_return;
      }
    } else if (type == "tcp_close" || type == "tcp_error") {
      if (type == "tcp_error") {
        auto error = decodeAs<protocol::ErrorMessage>(popped.message);
        log::logf("tcp {}: agent error {}: {}", s->id, error ? error->error_code : "INVALID_ANSWER",
                  error ? error->message : error.error().message);
      }
      s->forget();
      s->closeClient();  // after everything queued before it was written
      co_return;
    }
  }
}

// The client's bytes to the agent, one chunk in flight at a time.
asio::awaitable<void> readFromClient(std::shared_ptr<Session> s) {
  static thread_local std::vector<char> chunk(kReadChunk);
  error_code ec;
  s->socket.non_blocking(true, ec);
  for (;;) {
    co_await s->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (s->agentDone) co_return;
    size_t n = ec ? 0 : s->socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) continue;
    if (n > 0) {
      std::string line = protocol::encodeTCPData(s->id, std::string_view(chunk.data(), n));
      (void)co_await s->link->send(std::move(line));
      if (s->agentDone) co_return;
    }
    if (ec) {
      // End of the client's stream, or a failure: either way the session is over.
      s->forget();
      s->tellAgentClosed();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serveTCPClient(std::shared_ptr<Tunnel> tunnel, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto link = tunnel->agent();
  if (!link) {
    log::line("tcp client refused: no agent connected");
    co_return;  // the socket closes
  }
  protocol::TCPOpen open;
  open.request_id = tunnel->nextRequestID("tcp");
  open.target_url = tunnel->options().tcpTarget;
  auto inbox = std::make_shared<Inbox>(tunnel->executor(), tunnel->options().sessionQueueBytes);
  link->attach(open.request_id, inbox);
  auto session = std::make_shared<Session>(link, open.request_id, inbox, std::move(socket),
                                           tunnel->options().sessionQueueBytes);
  if (Status sent = co_await link->send(protocol::encode(open)); !sent) co_return;

  const auto deadline = std::chrono::steady_clock::now() + tunnel->options().requestTimeout;
  Popped answer = co_await inbox->pop(deadline);
  if (answer.kind != Popped::Kind::message || answer.message.type != "tcp_open_ok") {
    if (answer.kind == Popped::Kind::message) {
      auto error = decodeAs<protocol::ErrorMessage>(answer.message);
      log::logf("tcp {}: agent error {}: {}", open.request_id, error ? error->error_code : "INVALID_ANSWER",
                error ? error->message : error.error().message);
    } else if (answer.kind == Popped::Kind::timedOut) {
      log::logf("tcp {}: the agent did not answer within {}s", open.request_id,
                tunnel->options().requestTimeout.count());
      session->tellAgentClosed();  // in case the open completes later
    }
    session->forget();
    session->closeClient();
    co_return;
  }
  inbox->onOverflow([weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->abandon();
  });
  asio::co_spawn(tunnel->executor(), writeToClient(session), asio::detached);
  co_await readFromClient(session);
}

}  // namespace corvane::gateway
