// The public h2c door for gRPC clients: an HTTP/2 server (nghttp2) over
// cleartext with prior knowledge. Each stream becomes one gRPC stream through
// the agent: "grpc_stream_open", the request body as "grpc_stream_data" (the
// last one with end_stream), and back the response headers, body, trailers and
// end. HTTP/2 flow control carries backpressure: request bytes are
// acknowledged to the client (WINDOW_UPDATE) only once they are on their way to
// the agent, and the response is read from the inbox only while little of it
// waits for the client's window.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "gateway/doors.hpp"
#include "gateway/header_rules.hpp"
#include "log/log.hpp"
#include "net/h2_io.hpp"
#include "net/h2_session.hpp"
#include "net/text.hpp"
#include "protocol/base64.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 4 << 20;
constexpr uint32_t kMaxConcurrentStreams = 256;
constexpr size_t kResponseHighWater = 256 * 1024;  // response bytes waiting for the client's window
constexpr int kGRPCUnavailable = 14;

// grpc-message is percent-encoded: printable ASCII except '%' goes as it is.
std::string grpcMessage(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool isConnectionSpecific(std::string_view lower) {
  return isHopByHop(lower) || lower == "host" || lower == "content-length";
}

class Connection;

struct Stream {
  Stream(int32_t id, const asio::any_io_executor& ex) : streamID(id), uploadWake(ex), drained(ex) {}

  const int32_t streamID;
  std::string requestID;  // set once the stream is opened with the agent
  std::string method, scheme, authority, path;
  HeaderList headers;
  bool started = false;

  // client to agent
  std::deque<std::string> upload;
  bool requestEnded = false;
  asio::steady_timer uploadWake;

  // agent to client
  std::shared_ptr<AgentLink> link;
  std::shared_ptr<Inbox> inbox;
  std::deque<std::string> download;
  size_t downloadOffset = 0;  // into download.front()
  size_t downloadBytes = 0;
  bool responseSubmitted = false;
  bool responseEnded = false;  // nothing more will be added to `download`
  protocol::ListMap trailers;  // sent after the body
  asio::steady_timer drained;

  bool closed = false;     // nghttp2 has closed the stream
  bool agentDone = false;  // the agent's side is over (closed, failed, or told so)

  void forget() {
    agentDone = true;
    if (link) link->detach(requestID);
    if (inbox) inbox->close();
  }
  void tellAgentClosed() {
    if (!link) return;
    protocol::GRPCStreamClose close;
    close.request_id = requestID;
    link->post(protocol::encode(close));
  }
};

class Connection : public std::enable_shared_from_this<Connection>, private net::H2Handler {
 public:
  Connection(std::shared_ptr<Tunnel> tunnel, tcp::socket socket)
      : tunnel_(std::move(tunnel)), socket_(std::move(socket)), writerWake_(socket_.get_executor()) {}

  asio::awaitable<void> run() {
    if (!startSession()) co_return;
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), writeLoop(self), asio::detached);
    // Named: see the co_await rule in README.
    auto dead = [this] { return dead_; };
    auto received = [this] { wakeWriter(); };
    co_await net::h2ReadLoop(socket_, *h2_, dead, received);
    end();
  }

  // ---- used by the stream tasks
  nghttp2_session* session() const { return dead_ ? nullptr : session_; }
  void wakeWriter() { writerWake_.cancel(); }
  const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }

  // Request bytes of a stream have been handed to the agent: let the client send more.
  void consumed(const Stream& st, size_t n) {
    if (dead_) return;
    if (st.closed)
      nghttp2_session_consume_connection(session_, n);
    else
      nghttp2_session_consume(session_, st.streamID, n);
    wakeWriter();
  }

  void submitResponse(Stream& st, net::H2HeaderList head, bool withBody) {
    if (dead_ || st.closed || st.responseSubmitted) return;
    st.responseSubmitted = true;
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &Connection::readBody;
    auto nva = head.view();
    nghttp2_submit_response(session_, st.streamID, nva.data(), nva.size(), withBody ? &provider : nullptr);
    wakeWriter();
  }
  void resume(Stream& st) {
    if (dead_ || st.closed || !st.responseSubmitted) return;
    nghttp2_session_resume_data(session_, st.streamID);
    wakeWriter();
  }
  void reset(Stream& st) {
    if (dead_ || st.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.streamID, NGHTTP2_INTERNAL_ERROR);
    wakeWriter();
  }

 private:
  bool startSession() {
    net::H2Session::Settings settings;
    settings.entries = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    settings.connectionWindow = kConnectionWindow;
    auto made = net::H2Session::create(net::H2Session::Role::server, *this, settings);
    if (!made) return false;
    h2_ = std::move(made).value();
    session_ = h2_->get();
    return true;
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    auto dead = [&self] { return self->dead_; };  // named: see the co_await rule in README
    co_await net::h2WriteLoop(self->socket_, *self->h2_, self->writerWake_, dead);
    self->end();  // the session is finished or the connection failed
  }

  // The connection is over: every stream still open with the agent is ended there.
  void end() {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, st] : streams_) finishStream(*st);
    streams_.clear();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    writerWake_.cancel();
  }

  static void finishStream(Stream& st) {
    st.closed = true;
    if (!st.agentDone) {
      st.forget();
      st.tellAgentClosed();
    }
    st.uploadWake.cancel();
    st.drained.cancel();
  }

  void startStream(std::shared_ptr<Stream> st);

  // ---- H2Handler (run inside the session's receive / collect)
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  int onBeginHeaders(const nghttp2_frame& frame) override {
    if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    streams_[frame.hd.stream_id] = std::make_shared<Stream>(frame.hd.stream_id, socket_.get_executor());
    return 0;
  }

  int onHeader(const nghttp2_frame& frame, std::string_view n, std::string_view value) override {
    Stream* st = find(frame.hd.stream_id);
    if (!st || st->started) return 0;  // request trailers are not relayed
    std::string v(value);
    if (n == ":method") st->method = std::move(v);
    else if (n == ":scheme") st->scheme = std::move(v);
    else if (n == ":authority") st->authority = std::move(v);
    else if (n == ":path") st->path = std::move(v);
    else if (!n.starts_with(':')) st->headers.emplace_back(std::string(n), std::move(v));
    return 0;
  }

  int onFrameRecv(const nghttp2_frame& frame) override {
    auto it = streams_.find(frame.hd.stream_id);
    if (it == streams_.end()) return 0;
    auto st = it->second;
    const bool endStream = frame.hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame.hd.type == NGHTTP2_HEADERS && !st->started) {
      st->started = true;
      st->requestEnded = endStream;
      startStream(st);
    } else if ((frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS) && endStream) {
      st->requestEnded = true;
      st->uploadWake.cancel();
    }
    return 0;
  }

  int onDataChunk(int32_t streamID, std::string_view data) override {
    Stream* st = find(streamID);
    if (!st || st->agentDone) {
      nghttp2_session_consume(session_, streamID, data.size());  // nobody takes it: keep the windows open
      return 0;
    }
    st->upload.emplace_back(data);
    st->uploadWake.cancel();
    return 0;
  }

  int onStreamClose(int32_t streamID, uint32_t) override {
    auto it = streams_.find(streamID);
    if (it == streams_.end()) return 0;
    auto st = it->second;
    streams_.erase(it);
    finishStream(*st);
    return 0;
  }

  static ssize_t readBody(nghttp2_session* session, int32_t streamID, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    size_t copied = 0;
    while (copied < length && !st->download.empty()) {
      std::string& front = st->download.front();
      size_t n = std::min(length - copied, front.size() - st->downloadOffset);
      std::memcpy(buf + copied, front.data() + st->downloadOffset, n);
      copied += n;
      st->downloadOffset += n;
      if (st->downloadOffset == front.size()) {
        st->download.pop_front();
        st->downloadOffset = 0;
      }
    }
    st->downloadBytes -= copied;
    st->drained.cancel();
    if (!st->download.empty()) return static_cast<ssize_t>(copied);
    if (!st->responseEnded) return copied > 0 ? static_cast<ssize_t>(copied) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st->trailers.empty()) {
      net::H2HeaderList block;
      for (const auto& [name, values] : st->trailers) {
        std::string lower = net::asciiLower(name);
        if (isConnectionSpecific(lower)) continue;
        for (const auto& v : values) block.add(lower, v);
      }
      auto nva = block.view();
      if (nghttp2_submit_trailer(session, streamID, nva.data(), nva.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(copied);
  }

  std::shared_ptr<Tunnel> tunnel_;
  tcp::socket socket_;
  asio::steady_timer writerWake_;
  std::unique_ptr<net::H2Session> h2_;
  nghttp2_session* session_ = nullptr;  // h2_'s, for the nghttp2 calls
  bool dead_ = false;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
};

net::H2HeaderList responseHead(const protocol::StringMap& headers) {
  net::H2HeaderList head;
  head.add(":status", "200");
  for (const auto& [name, value] : headers) {
    std::string lower = net::asciiLower(name);
    if (!isConnectionSpecific(lower) && !lower.starts_with(':')) head.add(lower, value);
  }
  return head;
}

// Ends the response with a gRPC status of our own: as trailers after what was
// sent, or, before any response, as a trailers-only answer.
void failResponse(Connection& c, Stream& st, std::string_view why) {
  if (!st.responseSubmitted) {
    net::H2HeaderList head;
    head.add(":status", "200");
    head.add("content-type", "application/grpc");
    head.add("grpc-status", std::to_string(kGRPCUnavailable));
    head.add("grpc-message", grpcMessage(why));
    c.submitResponse(st, std::move(head), false);
    return;
  }
  st.trailers = {{"grpc-status", {std::to_string(kGRPCUnavailable)}}, {"grpc-message", {grpcMessage(why)}}};
  st.responseEnded = true;
  c.resume(st);
}

bool hasGRPCStatus(const protocol::StringMap& headers) {
  for (const auto& [name, value] : headers)
    if (net::equalsIgnoreCase(name, "grpc-status")) return true;
  return false;
}

// The agent's messages about one stream, to the client.
asio::awaitable<void> relayResponse(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) {
  std::optional<protocol::StringMap> heldHeaders;  // a trailers-only answer waits for the end
  for (;;) {
    while (st->downloadBytes > kResponseHighWater && !st->closed) {
      st->drained.expires_at(std::chrono::steady_clock::time_point::max());
      error_code ec;
      co_await st->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (st->closed) co_return;
    Popped popped = co_await st->inbox->pop();
    if (st->closed || popped.kind == Popped::Kind::overflowed) co_return;
    if (popped.kind != Popped::Kind::message) {
      if (!st->agentDone) {
        st->forget();
        failResponse(*c, *st, "agent disconnected");
      }
      co_return;
    }
    const std::string& type = popped.message.type;
    if (type == "grpc_stream_open_ok") {
      auto ok = decodeAs<protocol::GRPCStreamOpenOK>(popped.message);
      protocol::StringMap headers = ok ? ok->headers : protocol::StringMap{};
      if (hasGRPCStatus(headers))
        heldHeaders = std::move(headers);
      else
        c->submitResponse(*st, responseHead(headers), true);
    } else if (type == "grpc_stream_data") {
      auto data = decodeAs<protocol::GRPCStreamData>(popped.message);
      auto bytes = data ? protocol::base64::decode(data->data_base64) : Result<std::string>(data.error());
      if (!bytes) {
        log::logf("grpc {}: invalid grpc_stream_data from the agent: {}", st->requestID, bytes.error().message);
        st->forget();
        st->tellAgentClosed();
        c->reset(*st);
        co_return;
      }
      if (!st->responseSubmitted) c->submitResponse(*st, responseHead(heldHeaders.value_or(protocol::StringMap{})), true);
      heldHeaders.reset();
      st->downloadBytes += bytes->size();
      st->download.push_back(std::move(bytes).value());
      c->resume(*st);
    } else if (type == "grpc_stream_trailers") {
      auto trailers = decodeAs<protocol::GRPCStreamTrailers>(popped.message);
      if (trailers) st->trailers = std::move(trailers->trailers);
    } else if (type == "grpc_stream_close") {
      st->forget();
      st->responseEnded = true;
      if (heldHeaders && !st->responseSubmitted)
        c->submitResponse(*st, responseHead(*heldHeaders), false);  // trailers-only, as the target sent it
      else if (!st->responseSubmitted)
        c->submitResponse(*st, responseHead({}), true);
      else
        c->resume(*st);
      co_return;
    } else if (type == "grpc_stream_error") {
      auto error = decodeAs<protocol::ErrorMessage>(popped.message);
      std::string code = error ? error->error_code : "INVALID_ANSWER";
      log::logf("grpc {} {}: agent error {}: {}", st->requestID, st->path, code,
                error ? error->message : error.error().message);
      // Errors about request data leave the stream open at the agent; this door ends it either way.
      if (code == "INVALID_GRPC_DATA" || code == "GRPC_STREAM_WRITE_FAILED" || code == "GRPC_STREAM_NOT_FOUND")
        st->tellAgentClosed();
      st->forget();
      failResponse(*c, *st, code);
      co_return;
    }
  }
}

// The client's request body to the agent, in order, then its end.
asio::awaitable<void> relayRequest(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) {
  for (;;) {
    if (st->agentDone || st->closed) co_return;
    if (!st->upload.empty()) {
      std::string chunk = std::move(st->upload.front());
      st->upload.pop_front();
      std::string line = protocol::encodeGRPCStreamData(st->requestID, chunk);
      (void)co_await st->link->send(std::move(line));
      c->consumed(*st, chunk.size());
      continue;
    }
    if (st->requestEnded) {
      protocol::GRPCStreamData last;
      last.request_id = st->requestID;
      last.end_stream = true;
      (void)co_await st->link->send(protocol::encode(last));
      co_return;
    }
    st->uploadWake.expires_at(std::chrono::steady_clock::time_point::max());
    error_code ec;
    co_await st->uploadWake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> runStream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) {
  if (st->closed) co_return;  // reset by the client before it started
  const auto& tunnel = c->tunnel();
  auto link = tunnel->agent();
  if (!link) {
    st->agentDone = true;
    failResponse(*c, *st, "no agent connected");
    co_return;
  }
  st->link = link;
  st->requestID = tunnel->nextRequestID("grpc");
  st->inbox = std::make_shared<Inbox>(tunnel->executor(), tunnel->options().sessionQueueBytes);
  link->attach(st->requestID, st->inbox);
  st->inbox->onOverflow([weak = std::weak_ptr<Stream>(st), c] {
    auto s = weak.lock();
    if (!s) return;
    log::logf("grpc {}: the client fell {} bytes behind; resetting the stream", s->requestID,
              c->tunnel()->options().sessionQueueBytes);
    s->forget();
    s->tellAgentClosed();
    c->reset(*s);
  });

  protocol::GRPCStreamOpen open;
  open.request_id = st->requestID;
  open.method = st->method;
  open.scheme = st->scheme.empty() ? "http" : st->scheme;
  open.host = st->authority;
  open.path = st->path;
  splitRequestHeaders(st->headers, open.headers, open.headers_multi);
  // TE is hop-by-hop, but gRPC servers insist on "te: trailers" end to end.
  for (const auto& [name, value] : st->headers)
    if (name == "te" && value == "trailers") open.headers["te"] = "trailers";
  open.target_url = tunnel->options().grpcTarget;
  open.upstream_h2c = tunnel->options().grpcUpstreamH2C;
  if (Status sent = co_await link->send(protocol::encode(open)); !sent) {
    st->forget();
    failResponse(*c, *st, "agent disconnected");
    co_return;
  }
  asio::co_spawn(tunnel->executor(), relayResponse(c, st), asio::detached);
  co_await relayRequest(c, st);
}

void Connection::startStream(std::shared_ptr<Stream> st) {
  asio::co_spawn(socket_.get_executor(), runStream(shared_from_this(), std::move(st)), asio::detached);
}

}  // namespace

asio::awaitable<void> serveGRPCClient(std::shared_ptr<Tunnel> tunnel, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(std::move(tunnel), std::move(socket));
  co_await connection->run();
}

}  // namespace corvane::gateway
