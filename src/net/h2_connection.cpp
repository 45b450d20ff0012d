#include "net/h2_connection.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/error.hpp>

#include "net/h2_io.hpp"
#include "net/tls_connection.hpp"
#include "net/tls_stream.hpp"

namespace corvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How much response body the peer may send ahead of the reader, per stream.
constexpr int32_t kReceiveWindow = 256 * 1024;
// The connection window: one stream's for a private connection; for a shared
// one, room for many streams, so that a slow reader never stalls the others.
constexpr int32_t kSharedConnectionWindow = 16 << 20;
// Streams a shared connection takes before the peer's SETTINGS say how many it allows.
constexpr size_t kAssumedStreamLimit = 100;
constexpr auto kSharedIdleLimit = std::chrono::seconds(90);

Error brokenProtocol() { return Error("http2: connection error: the target broke the protocol"); }

}  // namespace

H2Connection::H2Connection(asio::any_io_executor ex, const HTTP2Options& opts, bool shared)
    : executor_(ex),
      options_(opts),
      shared_(shared),
      resolver_(systemResolver(ex)),
      tcp_(ex),
      writerWake_(ex),
      idleTimer_(ex) {}

H2Connection::~H2Connection() = default;

void H2Connection::notifyChange() {
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& weak : watchers)
    if (auto ex = weak.lock()) ex->notifyChange();
}

asio::awaitable<Status> H2Connection::open(const URL& url, std::shared_ptr<H2StreamHandler> exchange,
                                           Clock::time_point deadline) {
  H2StreamHandler& ex = *exchange;
  auto self = shared_from_this();
  state_ = State::opening;
  auto failed = [&](Error e) -> Status {
    state_ = State::ended;
    if (!ex.canceled() && Clock::now() < deadline) openFailure_ = e;
    if (h2_) {
      stopped_ = true;
      closeSocket();
      wakeWriter();
    }
    notifyChange();
    return e;
  };
  ex.setPhase("connecting");
  std::string port = std::to_string(url.effectivePort());
  // A shared connection outlives the exchange that opened it: no time limit on its socket.
  const ConnectionLife life = shared_ ? ConnectionLife::unlimited : ConnectionLife::limited;
  DialTarget target{.host = url.host,
                    .port = port,
                    .tls = !options_.allowH2C,
                    .skipVerify = options_.base.skipVerify,
                    .alpn = std::string_view("\x02h2", 3),
                    .deadline = deadline,
                    .life = life};
  auto dialing = dial(*resolver_, tcp_, tls_, target);
  if (std::optional<DialFailure> dialed = co_await std::move(dialing)) {
    if (dialed->step != DialStep::tls) co_return failed(ex.timeoutOr(dialed->ec, dialed->context));
    ex.setPhase("doing the TLS handshake");
    if (dialed->ec && (ex.canceled() || dialed->ec == beast::error::timeout))
      co_return failed(ex.timeoutOr(dialed->ec, ""));
    co_return failed(*dialed->tls);
  }
  if (tls_) {
    ex.setPhase("doing the TLS handshake");  // what a wait for the peer's SETTINGS is still part of
    std::string alpn = selectedALPN(tls_->native_handle());
    if (alpn != "h2") {
      co_return failed(Error(
          alpn.empty() ? std::string("http2: the server did not select h2 by ALPN (none selected)")
                       : fmt::format("http2: the server did not select h2 by ALPN (selected \"{}\")", alpn)));
    }
  }
  if (shared_) (tls_ ? tls_->next_layer() : tcp_).expires_never();

  H2Session::Settings settings;
  settings.entries = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kReceiveWindow}};
  settings.connectionWindow = shared_ ? kSharedConnectionWindow : kReceiveWindow;
  Result<std::unique_ptr<H2Session>> made = H2Session::create(H2Session::Role::client, *this, settings);
  if (!made) co_return failed(made.error());
  h2_ = std::move(made).value();
  session_ = h2_->get();
  if (tls_) {
    asio::co_spawn(executor_, readLoop(*tls_), asio::detached);
    asio::co_spawn(executor_, writeLoop(*tls_), asio::detached);
  } else {
    asio::co_spawn(executor_, readLoop(tcp_), asio::detached);
    asio::co_spawn(executor_, writeLoop(tcp_), asio::detached);
  }
  // A shared connection takes streams once it knows how many the peer allows.
  while (shared_ && !settingsReceived_ && state_ == State::opening && Clock::now() < deadline &&
         !ex.canceled()) {
    watch(exchange);
    co_await ex.waitForChange();
  }
  if (ex.canceled()) co_return failed(ex.timeoutOr(asio::error::operation_aborted, ""));
  if (brokenByPeer_) co_return failed(brokenProtocol());
  if (state_ != State::opening) co_return failed(openFailure_.value_or(Error("http2: connection closed")));
  if (shared_ && !settingsReceived_) co_return failed(ex.timeoutOr(beast::error::timeout, ""));
  state_ = State::open;
  notifyChange();
  co_return Status::success();
}

// nghttp2 allows no new stream although no GOAWAY came in and stream ids are left:
// it found a connection error in what the peer sent and is ending the session.
bool H2Connection::terminating() const {
  return session_ && !goaway_ && !nghttp2_session_check_request_allowed(session_) &&
         nghttp2_session_get_next_stream_id(session_) <= static_cast<uint32_t>(INT32_MAX);
}

bool H2Connection::acceptsStream() const {
  if (state_ == State::ended || goaway_ || stopped_ || brokenByPeer_) return false;
  if (session_ && !nghttp2_session_check_request_allowed(session_)) return false;
  size_t limit = kAssumedStreamLimit;
  if (settingsReceived_ && session_)
    limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() + reserved_ < limit;
}

Result<int32_t> H2Connection::submit(const std::shared_ptr<H2StreamHandler>& ex, const H2HeaderList& fields,
                                     nghttp2_data_provider* body) {
  std::vector<nghttp2_nv> nva = fields.view();
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, nullptr);
  if (id < 0) return Error(std::string("http2: ") + nghttp2_strerror(id));
  streams_[id] = ex;
  idleTimer_.cancel();
  wakeWriter();
  return id;
}

void H2Connection::release(int32_t streamID, bool streamOpen, size_t unread) {
  if (session_ && !stopped_) {
    if (unread > 0) nghttp2_session_consume_connection(session_, unread);
    if (streamOpen && streamID > 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamID, NGHTTP2_CANCEL);
    wakeWriter();
  }
  streams_.erase(streamID);
  if (!shared_) {
    close();  // a private connection ends with its one exchange
    return;
  }
  if (streams_.empty() && reserved_ == 0) becameIdle();
}

void H2Connection::consume(int32_t streamID, size_t n) {
  if (!session_ || stopped_) return;
  nghttp2_session_consume(session_, streamID, n);  // lets the peer send that much more
  wakeWriter();
}

void H2Connection::resume(int32_t streamID) {
  if (!session_ || stopped_) return;
  nghttp2_session_resume_data(session_, streamID);
  wakeWriter();
}

// A shared connection without streams stays for later ones until its idle limit.
void H2Connection::becameIdle() {
  idleTimer_.expires_after(kSharedIdleLimit);
  idleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->streams_.empty() && self->reserved_ == 0) self->close();
  });
}

void H2Connection::closeSocket() {
  error_code ignored;
  (tls_ ? tls_->next_layer() : tcp_).socket().close(ignored);
}

void H2Connection::close() {
  if (stopped_) return;
  stopped_ = true;
  resolver_->cancel();
  idleTimer_.cancel();
  closeSocket();
  wakeWriter();
  failAll(asio::error::operation_aborted, std::nullopt);
  state_ = State::ended;
  notifyChange();
}

void H2Connection::failAll(const error_code& ec, const std::optional<Error>& protocol) {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, weak] : streams)
    if (auto ex = weak.lock()) ex->connectionFailed(ec, protocol);
}

std::shared_ptr<H2StreamHandler> H2Connection::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

template <class Stream>
asio::awaitable<void> H2Connection::readLoop(Stream& stream) {
  auto self = shared_from_this();
  // Named: see the co_await rule in README.
  auto stopped = [this] { return stopped_; };
  auto received = [this] {
    wakeWriter();  // acknowledgements, window updates, a GOAWAY
    // A connection error: nghttp2 answers with GOAWAY and closes none of our
    // streams. They fail now, and the connection takes no new ones.
    if (!brokenByPeer_ && terminating()) {
      brokenByPeer_ = goaway_ = true;
      failAll({}, brokenProtocol());
      notifyChange();
    }
  };
  H2LoopEnd end = co_await h2ReadLoop(stream, *h2_, stopped, received);
  if (stopped_) co_return;
  stopped_ = true;
  state_ = State::ended;
  closeSocket();
  wakeWriter();
  failAll(end.ec, end.protocol);
  notifyChange();
}

template <class Stream>
asio::awaitable<void> H2Connection::writeLoop(Stream& stream) {
  auto self = shared_from_this();
  auto stopped = [this] { return stopped_; };  // named: see the co_await rule in README
  H2LoopEnd end = co_await h2WriteLoop(stream, *h2_, writerWake_, stopped);
  if (stopped_) co_return;
  // Also when the session finished without a failure (after GOAWAY): nothing more can
  // happen on the connection.
  if (!end.failed()) end.protocol = brokenProtocol();
  stopped_ = true;
  state_ = State::ended;
  closeSocket();
  failAll(end.ec, end.protocol);
  notifyChange();
}

int H2Connection::onBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (auto ex = find(frame.hd.stream_id)) ex->onBeginHeaders(frame);
  return 0;
}

int H2Connection::onHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (auto ex = find(frame.hd.stream_id)) return ex->onHeader(name, value);
  return 0;
}

int H2Connection::onFrameRecv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_SETTINGS && !(frame.hd.flags & NGHTTP2_FLAG_ACK)) {
    settingsReceived_ = true;
    notifyChange();
  }
  if (frame.hd.type == NGHTTP2_GOAWAY) {  // new streams go elsewhere; those below its id finish
    goaway_ = true;
    goawayLastStreamID_ = frame.goaway.last_stream_id;
  }
  if (frame.hd.stream_id == 0) return 0;
  if (auto ex = find(frame.hd.stream_id)) ex->onFrameRecv(frame);
  return 0;
}

int H2Connection::onDataChunk(int32_t streamId, std::string_view data) {
  auto ex = find(streamId);
  if (!ex) {
    nghttp2_session_consume(session_, streamId, data.size());  // nobody reads it: keep the window whole
    return 0;
  }
  ex->onData(data);
  return 0;
}

int H2Connection::onStreamClose(int32_t streamId, uint32_t errorCode) {
  if (auto ex = find(streamId)) ex->onStreamClose(errorCode);
  return 0;
}

}  // namespace corvane::net
