// The HTTP/2 client. An exchange is one stream on an H2Connection: an
// H2Session (net/h2_session.hpp) driven by the shared loops (net/h2_io.hpp) over
// TCP or TLS. Without a pool every exchange opens a connection of its own, which
// closes with it, and all of it runs on the caller's executor. With a pool
// (target_keep_alive) exchanges of one target key share connections, up to the
// peer's limit of concurrent streams each, and all of them run on the pool's
// shared strand.
#include "net/http2_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <optional>
#include <unordered_map>

#include "net/async_pipe.hpp"
#include "net/connection_pool.hpp"
#include "net/exchange_client.hpp"
#include "net/gzip_decoder.hpp"
#include "net/h2_headers.hpp"
#include "net/h2_io.hpp"
#include "net/h2_session.hpp"
#include "net/request_checks.hpp"
#include "net/tcp_dial.hpp"
#include "net/text.hpp"
#include "net/tls_connection.hpp"
#include "net/tls_stream.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How much response body the peer may send ahead of the reader, per stream.
constexpr int32_t kReceiveWindow = 256 * 1024;
// The connection window: one stream's for a private connection; for a shared
// one, room for many streams, so that a slow reader never stalls the others.
constexpr int32_t kSharedConnectionWindow = 16 << 20;
constexpr size_t kMaxHeaderBytes = 1 << 20;
// Streams a shared connection takes before the peer's SETTINGS say how many it allows.
constexpr size_t kAssumedStreamLimit = 100;
constexpr auto kSharedIdleLimit = std::chrono::seconds(90);

class H2Exchange;

// One connection to a target and the streams on it.
class H2Connection : public std::enable_shared_from_this<H2Connection>,
                     public SharedConnection,
                     private H2Handler {
 public:
  H2Connection(asio::any_io_executor ex, const HTTP2Options& opts, bool shared)
      : executor_(ex), options_(opts), shared_(shared), resolver_(systemResolver(ex)), tcp_(ex), writerWake_(ex), idleTimer_(ex) {}

  // Dials, shakes hands (TLS with ALPN h2 unless h2c) and starts the session
  // and its loops. Errors are described by `ex`, whose phase and limit they are.
  asio::awaitable<Status> open(const URL& url, H2Exchange& ex, Clock::time_point deadline);
  bool opening() const { return state_ == State::opening; }
  bool usable() const { return state_ == State::open && !goaway_; }
  const std::optional<Error>& openFailure() const { return openFailure_; }
  // `ex` is woken at the connection's next change of state.
  void watch(const std::shared_ptr<H2Exchange>& ex) { watchers_.push_back(ex); }

  // A slot for a stream that waits for the connection to open.
  void reserve() { ++reserved_; }
  void unreserve() { --reserved_; }
  // Sends the request; the exchange then hears of its stream through the callbacks.
  Result<int32_t> submit(const std::shared_ptr<H2Exchange>& ex, const H2HeaderList& fields,
                         nghttp2_data_provider* body);
  // The exchange is done with its stream: it is reset when still open, and
  // body bytes it never read are given back to the connection window.
  void release(int32_t streamID, bool streamOpen, size_t unread);
  void consume(int32_t streamID, size_t n);
  void resume(int32_t streamID);
  void wakeWriter() { writerWake_.cancel(); }
  nghttp2_session* session() const { return session_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // ---- SharedConnection
  bool acceptsStream() const override;
  void close() override;

 private:
  enum class State { idle, opening, open, ended };

  template <class Stream>
  asio::awaitable<void> readLoop(Stream& stream);
  template <class Stream>
  asio::awaitable<void> writeLoop(Stream& stream);
  void failAll(const error_code& ec, const std::optional<Error>& protocol);
  void closeSocket();
  void notifyChange();
  void becameIdle();
  std::shared_ptr<H2Exchange> find(int32_t id);

  int onBeginHeaders(const nghttp2_frame& frame) override;
  int onHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) override;
  int onFrameRecv(const nghttp2_frame& frame) override;
  int onDataChunk(int32_t streamId, std::string_view data) override;
  int onStreamClose(int32_t streamId, uint32_t errorCode) override;

  asio::any_io_executor executor_;
  HTTP2Options options_;
  const bool shared_;
  std::unique_ptr<NameResolver> resolver_;
  beast::tcp_stream tcp_;
  std::unique_ptr<TLSStream> tls_;
  asio::steady_timer writerWake_;
  asio::steady_timer idleTimer_;
  std::vector<std::weak_ptr<H2Exchange>> watchers_;
  std::unique_ptr<H2Session> h2_;
  nghttp2_session* session_ = nullptr;  // h2_'s, for the nghttp2 calls
  State state_ = State::idle;
  std::optional<Error> openFailure_;
  bool goaway_ = false;
  bool settingsReceived_ = false;
  bool stopped_ = false;
  size_t reserved_ = 0;
  std::unordered_map<int32_t, std::weak_ptr<H2Exchange>> streams_;
};

class H2Exchange : public std::enable_shared_from_this<H2Exchange> {
 public:
  H2Exchange(asio::any_io_executor ex, HTTP2Options opts) : executor_(ex), options_(opts), stateChanged_(ex) {}
  ~H2Exchange() {
    if (bodyStream_) bodyStream_->closeRead();
  }

  asio::awaitable<Result<ResponseHead>> send(Request req);
  asio::awaitable<Result<size_t>> readSome(std::span<char> into);
  const Headers& trailers() const { return trailers_; }
  void cancelNow();
  void shutdown();
  asio::any_io_executor executor() const { return executor_; }

  // ---- from the connection
  void onBeginHeaders(const nghttp2_frame& frame);
  int onHeader(std::string_view name, std::string_view value);
  void onFrameRecv(const nghttp2_frame& frame);
  void onData(std::string_view data);
  void onStreamClose(uint32_t errorCode);
  // The connection broke; nothing is lost for a stream that had ended.
  void connectionFailed(const error_code& ec, const std::optional<Error>& protocol);
  Error timeoutOr(const error_code& ec, std::string_view context) const;
  void setPhase(const char* phase) { phase_ = phase; }
  bool canceled() const { return canceled_; }
  void notifyChange() { stateChanged_.cancel(); }
  // Until something changes or the exchange's time limit passes.
  asio::awaitable<void> waitForChange();

 private:
  asio::awaitable<Status> attach(const URL& url);
  Status submit(const Request& req, bool addGzip);
  void fail(Error error);
  std::string timeoutText() const;
  Error streamError() const;
  void detach();
  static ssize_t readRequestBody(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void* user);
  void waitForRequestBody();

  asio::any_io_executor executor_;
  HTTP2Options options_;
  asio::steady_timer stateChanged_;
  std::shared_ptr<H2Connection> conn_;
  Clock::time_point deadline_{};
  const char* phase_ = "connecting";

  // Request body: whole, or streamed from a pipe.
  std::string body_;
  size_t bodySent_ = 0;
  std::shared_ptr<AsyncPipe> bodyStream_;
  size_t bodyTaken_ = 0;  // bytes taken from bodyStream_
  bool waitingForBody_ = false;

  // Response.
  int32_t streamId_ = -1;
  ResponseHead head_;
  bool inTrailers_ = false;
  bool headDone_ = false;
  size_t headerBytes_ = 0;
  Headers trailers_;
  std::string received_;  // body bytes not yet handed to the caller
  size_t receivedPos_ = 0;
  std::unique_ptr<GzipDecoder> gzip_;
  bool remoteEnded_ = false;
  bool streamClosed_ = false;
  uint32_t closeCode_ = 0;

  std::optional<Error> failure_;
  bool canceled_ = false;
  bool stopped_ = false;
  std::optional<Error> bodyError_;
};

// ---------------------------------------------------------------- H2Connection

void H2Connection::notifyChange() {
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& weak : watchers)
    if (auto ex = weak.lock()) ex->notifyChange();
}

asio::awaitable<Status> H2Connection::open(const URL& url, H2Exchange& ex, Clock::time_point deadline) {
  auto self = shared_from_this();
  state_ = State::opening;
  auto failed = [&](Error e) -> Status {
    state_ = State::ended;
    openFailure_ = e;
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
  settings.entries = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kReceiveWindow}};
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
  while (shared_ && !settingsReceived_ && state_ == State::opening && Clock::now() < deadline && !ex.canceled()) {
    watch(ex.shared_from_this());
    co_await ex.waitForChange();
  }
  if (state_ != State::opening) co_return failed(openFailure_.value_or(Error("http2: connection closed")));
  if (shared_ && !settingsReceived_) co_return failed(ex.timeoutOr(beast::error::timeout, ""));
  state_ = State::open;
  notifyChange();
  co_return Status::success();
}

bool H2Connection::acceptsStream() const {
  if (state_ == State::ended || goaway_ || stopped_) return false;
  size_t limit = kAssumedStreamLimit;
  if (settingsReceived_ && session_)
    limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() + reserved_ < limit;
}

Result<int32_t> H2Connection::submit(const std::shared_ptr<H2Exchange>& ex, const H2HeaderList& fields,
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
    if (streamOpen && streamID > 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamID, NGHTTP2_CANCEL);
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

std::shared_ptr<H2Exchange> H2Connection::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

template <class Stream>
asio::awaitable<void> H2Connection::readLoop(Stream& stream) {
  auto self = shared_from_this();
  H2LoopEnd end = co_await h2ReadLoop(
      stream, *h2_, [this] { return stopped_; }, [this] { wakeWriter(); });  // acknowledgements, window updates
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
  H2LoopEnd end = co_await h2WriteLoop(stream, *h2_, writerWake_, [this] { return stopped_; });
  if (stopped_ || !end.failed()) co_return;
  stopped_ = true;
  state_ = State::ended;
  closeSocket();
  failAll(end.ec, end.protocol ? end.protocol : std::optional<Error>());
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
  if (frame.hd.type == NGHTTP2_GOAWAY) goaway_ = true;  // new streams go elsewhere; those below its id finish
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

// ---------------------------------------------------------------- H2Exchange

std::string H2Exchange::timeoutText() const {
  auto ms = options_.base.timeout.count();
  std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format("timeout of {} exceeded while {}", limit, phase_);
}

Error H2Exchange::timeoutOr(const error_code& ec, std::string_view context) const {
  if (canceled_) return Error("context canceled", ec);
  if (ec == beast::error::timeout || Clock::now() >= deadline_) return Error(timeoutText(), ec);
  std::string cause = ec == asio::error::eof ? std::string("unexpected EOF") : ec.message();
  if (context.empty()) return Error(cause, ec);
  return Error(fmt::format("{}: {}", context, cause), ec);
}

Error H2Exchange::streamError() const {
  return Error(fmt::format("stream error: stream ID {}; {}; received from peer", streamId_,
                           nghttp2_http2_strerror(closeCode_)));
}

void H2Exchange::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  stopped_ = true;
  if (bodyStream_) bodyStream_->closeRead();
  notifyChange();
}

void H2Exchange::connectionFailed(const error_code& ec, const std::optional<Error>& protocol) {
  if (protocol) {
    fail(*protocol);
  } else if (streamClosed_ || remoteEnded_) {
    stopped_ = true;  // the exchange was over; nothing is lost
    notifyChange();
  } else {
    fail(timeoutOr(ec, headDone_ ? "" : "read response head"));
  }
  conn_.reset();  // the connection has forgotten this stream
}

// The exchange no longer needs its stream.
void H2Exchange::detach() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  conn_.reset();
  conn->release(streamId_, streamId_ > 0 && !streamClosed_, received_.size() - receivedPos_);
}

void H2Exchange::cancelNow() {
  if (canceled_) return;
  canceled_ = true;
  if (bodyStream_) bodyStream_->closeRead();
  if (conn_ && (streamId_ < 0 || conn_->opening())) {
    conn_->close();  // still connecting: nothing else to stop
  } else {
    detach();  // resets the stream
  }
  notifyChange();
}

void H2Exchange::shutdown() {
  stopped_ = true;
  if (bodyStream_) bodyStream_->closeRead();
  detach();
  notifyChange();
}

asio::awaitable<void> H2Exchange::waitForChange() {
  // The time limit is the exchange's own: a shared connection has none.
  stateChanged_.expires_at(deadline_);
  co_await stateChanged_.async_wait(kTuple);
}

void H2Exchange::onBeginHeaders(const nghttp2_frame&) {
  // A HEADERS block after the final response head carries trailers; one after a
  // 1xx answer carries the next response head.
  inTrailers_ = headDone_;
  if (!inTrailers_) head_.headers = Headers();
}

int H2Exchange::onHeader(std::string_view n, std::string_view v) {
  headerBytes_ += n.size() + v.size() + 32;
  if (headerBytes_ > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  if (n == ":status") {
    head_.status = std::atoi(std::string(v).c_str());
    return 0;
  }
  if (n.starts_with(':')) return 0;
  (inTrailers_ ? trailers_ : head_.headers).add(n, v);
  return 0;
}

void H2Exchange::onFrameRecv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS && !inTrailers_ && !headDone_) {
    int status = head_.status;
    if (status >= 100 && status < 200) {
      head_.headers = Headers();  // informational: the real head follows
    } else {
      headDone_ = true;
    }
  }
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
      (frame.hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    remoteEnded_ = true;
  }
  notifyChange();
}

void H2Exchange::onData(std::string_view data) {
  received_.append(data);
  notifyChange();
}

void H2Exchange::onStreamClose(uint32_t errorCode) {
  streamClosed_ = true;
  closeCode_ = errorCode;
  if (bodyStream_) bodyStream_->closeRead();
  notifyChange();
}

ssize_t H2Exchange::readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                    nghttp2_data_source* source, void*) {
  auto* self = static_cast<H2Exchange*>(source->ptr);
  if (!self->bodyStream_) {
    size_t n = std::min(length, self->body_.size() - self->bodySent_);
    std::copy_n(self->body_.data() + self->bodySent_, n, buf);
    self->bodySent_ += n;
    if (self->bodySent_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  AsyncPipe::ReadResult r = self->bodyStream_->tryRead(std::span<char>(reinterpret_cast<char*>(buf), length));
  self->bodyTaken_ += r.n;
  if (r.n > 0) return static_cast<ssize_t>(r.n);
  if (r.eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  self->waitForRequestBody();
  return NGHTTP2_ERR_DEFERRED;
}

void H2Exchange::waitForRequestBody() {
  if (waitingForBody_) return;
  waitingForBody_ = true;
  // The pipe calls back from the writer's thread; hop onto our executor.
  bodyStream_->notifyWhenReadable([weak = weak_from_this(), ex = executor_] {
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self || !self->conn_) return;
      self->waitingForBody_ = false;
      if (!self->streamClosed_) self->conn_->resume(self->streamId_);
    });
  });
}

// A shared connection of the key with room, one being opened that will have
// room, or a new one; a private connection without a pool.
asio::awaitable<Status> H2Exchange::attach(const URL& url) {
  const std::shared_ptr<ConnectionPool>& pool = options_.base.pool;
  if (!pool || pool->shutDown()) {  // after the agent's stop nothing is kept any more
    conn_ = std::make_shared<H2Connection>(executor_, options_, /*shared=*/false);
    co_return co_await conn_->open(url, *this, deadline_);
  }
  PoolKey key{url.scheme, url.host, std::to_string(url.effectivePort()), options_.base.skipVerify, true,
              options_.allowH2C};
  for (;;) {
    if (canceled_) co_return Error("context canceled");
    auto found = std::static_pointer_cast<H2Connection>(pool->findShared(key));
    if (!found) {
      conn_ = std::make_shared<H2Connection>(executor_, options_, /*shared=*/true);
      conn_->reserve();
      if (!pool->shutDown()) pool->addShared(key, conn_);
      Status opened = co_await conn_->open(url, *this, deadline_);
      if (conn_) conn_->unreserve();
      co_return opened;
    }
    conn_ = found;
    if (!found->opening()) co_return Status::success();
    // Opened by another exchange: wait for the outcome, then for room on it.
    found->reserve();
    while (found->opening() && Clock::now() < deadline_ && !canceled_) {
      found->watch(shared_from_this());
      co_await waitForChange();
    }
    found->unreserve();
    if (found->usable() && found->acceptsStream()) co_return Status::success();
    if (found->usable()) {
      conn_.reset();  // full once the peer's limit was known: look again
      continue;
    }
    if (canceled_) co_return Error("context canceled");
    if (Clock::now() >= deadline_) co_return Error(timeoutText());
    if (found->openFailure()) co_return *found->openFailure();
    conn_.reset();  // it ended meanwhile: look again
  }
}

Status H2Exchange::submit(const Request& req, bool addGzip) {
  const bool streamed = req.bodyStream != nullptr;
  H2HeaderList fields =
      requestHeaderList(req, streamed ? std::nullopt : std::optional<size_t>(body_.size()), addGzip);
  nghttp2_data_provider provider{};
  provider.read_callback = readRequestBody;
  provider.source.ptr = this;
  bool hasBody = streamed || !body_.empty();
  Result<int32_t> id = conn_->submit(shared_from_this(), fields, hasBody ? &provider : nullptr);
  if (!id) return id.error();
  streamId_ = *id;
  return Status::success();
}

asio::awaitable<Result<ResponseHead>> H2Exchange::send(Request req) {
  auto self = shared_from_this();
  deadline_ = Clock::now() + options_.base.timeout;
  const URL& url = req.url;
  const std::string op = requestErrorPrefix(req.method, url);
  auto failWith = [&](const Error& e) { return wrap(op, e); };

  bool schemeOK = options_.allowH2C ? (url.scheme == "http" || url.scheme == "https") : url.scheme == "https";
  if (!schemeOK) {
    std::string why = url.scheme == "http" ? " (cleartext HTTP/2 is not enabled)" : "";
    co_return failWith(Error(fmt::format("unsupported protocol scheme \"{}\"{}", url.scheme, why)));
  }
  if (Status st = checkRequest(req); !st) co_return failWith(st.error());
  bodyStream_ = req.bodyStream;
  if (canceled_) co_return failWith(Error("context canceled"));

  body_ = std::move(req.body);
  const bool addGzip = options_.base.transparentGzip && wantsTransparentGzip(req);
  for (bool retried = false;; retried = true) {
    if (Status st = co_await attach(url); !st) {
      conn_.reset();
      co_return failWith(st.error());
    }
    if (canceled_) co_return failWith(Error("context canceled"));
    if (Status st = submit(req, addGzip); !st) co_return failWith(st.error());

    phase_ = "awaiting headers";
    while (!headDone_ && !streamClosed_) {
      if (canceled_) co_return failWith(Error("context canceled"));
      if (failure_) co_return failWith(*failure_);
      if (Clock::now() >= deadline_) {
        detach();
        co_return failWith(Error(timeoutText()));
      }
      co_await waitForChange();
    }
    if (headDone_) break;
    if (canceled_) co_return failWith(Error("context canceled"));
    // A stream the peer refused (beyond the last one of its GOAWAY) was never
    // processed: on a shared connection it goes once more on another connection,
    // unless body bytes were already taken from a streamed body.
    const bool refused = closeCode_ == NGHTTP2_REFUSED_STREAM && options_.base.pool;
    if (!refused || retried || bodyTaken_ > 0) co_return failWith(streamError());
    detach();
    streamId_ = -1;
    streamClosed_ = remoteEnded_ = inTrailers_ = false;
    closeCode_ = 0;
    bodySent_ = 0;
    headerBytes_ = 0;
    head_ = ResponseHead();
    trailers_ = Headers();
    received_.clear();
    receivedPos_ = 0;
  }

  head_.proto = "HTTP/2.0";
  head_.reason = reasonPhrase(head_.status);
  head_.contentLength = -1;
  std::string_view declared = head_.headers.get("Content-Length");
  if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string_view::npos &&
      declared.size() < 19) {
    head_.contentLength = std::stoll(std::string(declared));
  }
  if (addGzip && equalsIgnoreCase(head_.headers.get("Content-Encoding"), "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
    head_.headers.remove("Content-Encoding");
    head_.headers.remove("Content-Length");
    head_.contentLength = -1;
    head_.uncompressed = true;
  }
  phase_ = "reading body";
  co_return head_;
}

asio::awaitable<Result<size_t>> H2Exchange::readSome(std::span<char> into) {
  if (!headDone_) co_return Error("no response to read");
  if (bodyError_) co_return *bodyError_;
  auto self = shared_from_this();
  for (;;) {
    std::string_view pending = std::string_view(received_).substr(receivedPos_);
    if (!pending.empty()) {
      size_t taken = 0;
      size_t produced = 0;
      if (gzip_) {
        std::string_view rest = pending;
        Result<size_t> n = gzip_->decode(rest, into);
        if (!n) {
          bodyError_ = n.error();
          co_return *bodyError_;
        }
        taken = pending.size() - rest.size();
        produced = *n;
      } else {
        taken = produced = std::min(pending.size(), into.size());
        std::copy_n(pending.data(), produced, into.data());
      }
      receivedPos_ += taken;
      if (receivedPos_ == received_.size()) {
        received_.clear();
        receivedPos_ = 0;
      }
      if (conn_) conn_->consume(streamId_, taken);
      if (produced > 0) co_return produced;
      continue;
    }
    if (remoteEnded_) {
      if (gzip_) {
        if (Status st = gzip_->finish(); !st) {
          bodyError_ = st.error();
          co_return *bodyError_;
        }
      }
      co_return size_t{0};
    }
    if (canceled_) {
      bodyError_ = Error("context canceled");
      co_return *bodyError_;
    }
    if (streamClosed_) {
      bodyError_ = closeCode_ == NGHTTP2_NO_ERROR ? Error("unexpected EOF") : streamError();
      co_return *bodyError_;
    }
    if (failure_) {
      bodyError_ = *failure_;
      co_return *bodyError_;
    }
    if (Clock::now() >= deadline_) {
      detach();
      bodyError_ = Error(timeoutText());
      co_return *bodyError_;
    }
    co_await waitForChange();
  }
}

}  // namespace

std::unique_ptr<HTTPClient> makeHTTP2Client(asio::any_io_executor executor, HTTP2Options options) {
  // Exchanges on shared connections run where those connections do.
  if (options.base.pool) executor = options.base.pool->sharedExecutor();
  return std::make_unique<ExchangeClient<H2Exchange>>(std::make_shared<H2Exchange>(std::move(executor), options));
}

}  // namespace corvane::net
