// The HTTP/2 client: one exchange on an H2Session (net/h2_session.hpp) driven by
// the shared loops (net/h2_io.hpp) over TCP or TLS; the caller's send() and
// readSome() wait for the state they need. All of it runs on the caller's
// executor (a strand).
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

#include "net/async_pipe.hpp"
#include "net/exchange_client.hpp"
#include "net/gzip_decoder.hpp"
#include "net/h2_headers.hpp"
#include "net/h2_io.hpp"
#include "net/h2_session.hpp"
#include "net/request_checks.hpp"
#include "net/tcp_dial.hpp"
#include "net/text.hpp"
#include "net/tls_connection.hpp"
#include "net/tls_context.hpp"
#include "net/tls_stream.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How much response body the peer may send ahead of the reader (per stream, and
// per connection since a connection carries one stream).
constexpr int32_t kReceiveWindow = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;

class H2Exchange : public std::enable_shared_from_this<H2Exchange>, private H2Handler {
 public:
  H2Exchange(asio::any_io_executor ex, HTTP2Options opts)
      : executor_(ex), options_(opts), resolver_(ex), tcp_(ex), writerWake_(ex), stateChanged_(ex) {}
  ~H2Exchange() {
    if (bodyStream_) bodyStream_->closeRead();
  }

  asio::awaitable<Result<ResponseHead>> send(Request req);
  asio::awaitable<Result<size_t>> readSome(std::span<char> into);
  const Headers& trailers() const { return trailers_; }
  void cancelNow();
  void shutdown();
  asio::any_io_executor executor() const { return executor_; }

 private:
  // ---- connection
  asio::awaitable<Status> connect(const URL& url);
  Status startSession(const Request& req, bool addGzip);
  template <class Stream>
  asio::awaitable<void> readLoop(Stream& stream);
  template <class Stream>
  asio::awaitable<void> writeLoop(Stream& stream);
  void connectionFailed(const error_code& ec, std::string_view context);
  void connectionFailed(Error error);
  void closeSocket();
  void wakeWriter() { writerWake_.cancel(); }
  void notifyChange() { stateChanged_.cancel(); }
  asio::awaitable<void> waitForChange();
  Error timeoutOr(const error_code& ec, std::string_view context) const;
  std::string timeoutText() const;
  Error streamError() const;

  // ---- H2Handler
  int onBeginHeaders(const nghttp2_frame& frame) override;
  int onHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) override;
  int onFrameRecv(const nghttp2_frame& frame) override;
  int onDataChunk(int32_t streamId, std::string_view data) override;
  int onStreamClose(int32_t streamId, uint32_t errorCode) override;
  static ssize_t readRequestBody(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source*, void* user);
  void waitForRequestBody();

  asio::any_io_executor executor_;
  HTTP2Options options_;
  tcp::resolver resolver_;
  beast::tcp_stream tcp_;
  std::unique_ptr<TLSStream> tls_;
  asio::steady_timer writerWake_;
  asio::steady_timer stateChanged_;
  std::unique_ptr<H2Session> h2_;
  nghttp2_session* session_ = nullptr;  // h2_'s, for the nghttp2 calls
  std::chrono::steady_clock::time_point deadline_{};
  const char* phase_ = "connecting";

  // Request body: whole, or streamed from a pipe.
  std::string body_;
  size_t bodySent_ = 0;
  std::shared_ptr<AsyncPipe> bodyStream_;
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

std::string H2Exchange::timeoutText() const {
  auto ms = options_.base.timeout.count();
  std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format("timeout of {} exceeded while {}", limit, phase_);
}

Error H2Exchange::timeoutOr(const error_code& ec, std::string_view context) const {
  if (canceled_) return Error("context canceled", ec);
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline_)
    return Error(timeoutText(), ec);
  std::string cause = ec == asio::error::eof ? std::string("unexpected EOF") : ec.message();
  if (context.empty()) return Error(cause, ec);
  return Error(fmt::format("{}: {}", context, cause), ec);
}

Error H2Exchange::streamError() const {
  return Error(fmt::format("stream error: stream ID {}; {}; received from peer", streamId_,
                           h2ErrorCodeName(closeCode_)));
}

void H2Exchange::closeSocket() {
  error_code ignored;
  beast::get_lowest_layer(tls_ ? tls_->next_layer() : tcp_).socket().close(ignored);
}

void H2Exchange::connectionFailed(Error error) {
  if (!failure_) failure_ = std::move(error);
  stopped_ = true;
  closeSocket();
  if (bodyStream_) bodyStream_->closeRead();
  wakeWriter();
  notifyChange();
}

void H2Exchange::connectionFailed(const error_code& ec, std::string_view context) {
  connectionFailed(timeoutOr(ec, context));
}

void H2Exchange::cancelNow() {
  if (canceled_) return;
  canceled_ = true;
  resolver_.cancel();
  if (bodyStream_) bodyStream_->closeRead();
  if (session_ && streamId_ > 0 && !streamClosed_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_CANCEL);
    wakeWriter();
  } else {
    closeSocket();
  }
  notifyChange();
}

void H2Exchange::shutdown() {
  stopped_ = true;
  resolver_.cancel();
  closeSocket();
  if (bodyStream_) bodyStream_->closeRead();
  wakeWriter();
  notifyChange();
}

asio::awaitable<void> H2Exchange::waitForChange() {
  stateChanged_.expires_at(std::chrono::steady_clock::time_point::max());
  co_await stateChanged_.async_wait(kTuple);
}

// ---- nghttp2 callbacks

int H2Exchange::onBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.hd.stream_id != streamId_) return 0;
  // A HEADERS block after the final response head carries trailers; one after a
  // 1xx answer carries the next response head.
  inTrailers_ = headDone_;
  if (!inTrailers_) head_.headers = Headers();
  return 0;
}

int H2Exchange::onHeader(const nghttp2_frame& frame, std::string_view n, std::string_view v) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.hd.stream_id != streamId_) return 0;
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

int H2Exchange::onFrameRecv(const nghttp2_frame& frame) {
  if (frame.hd.stream_id != streamId_) return 0;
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
  return 0;
}

int H2Exchange::onDataChunk(int32_t streamId, std::string_view data) {
  if (streamId != streamId_) {
    nghttp2_session_consume(session_, streamId, data.size());  // keep the connection window whole
    return 0;
  }
  received_.append(data);
  notifyChange();
  return 0;
}

int H2Exchange::onStreamClose(int32_t streamId, uint32_t errorCode) {
  if (streamId != streamId_) return 0;
  streamClosed_ = true;
  closeCode_ = errorCode;
  if (bodyStream_) bodyStream_->closeRead();
  notifyChange();
  return 0;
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
      if (!self || !self->session_) return;
      self->waitingForBody_ = false;
      if (!self->streamClosed_) nghttp2_session_resume_data(self->session_, self->streamId_);
      self->wakeWriter();
    });
  });
}

// ---- connection

asio::awaitable<Status> H2Exchange::connect(const URL& url) {
  phase_ = "connecting";
  std::string port = std::to_string(url.effectivePort());
  if (auto failed = co_await dialTCP(resolver_, tcp_, url.host, port, deadline_, ConnectionLife::limited)) {
    co_return timeoutOr(failed->ec, failed->context);
  }
  if (options_.allowH2C) co_return Status::success();

  phase_ = "doing the TLS handshake";
  tls_ = std::make_unique<TLSStream>(std::move(tcp_),
                                                                tlsClientContext(options_.base.skipVerify));
  if (Status st = prepareTLSClient(*tls_, url.host, options_.base.skipVerify); !st) co_return st;
  if (Status st = offerALPN(tls_->native_handle(), std::string_view("\x02h2", 3)); !st) co_return st;
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) {
    if (canceled_ || ec == beast::error::timeout) co_return timeoutOr(ec, "");
    co_return Error(describeTLSFailure(tls_->native_handle(), ec), ec);
  }
  std::string alpn = selectedALPN(tls_->native_handle());
  if (alpn != "h2") {
    co_return Error(alpn.empty()
                        ? std::string("http2: the server did not select h2 by ALPN (none selected)")
                        : fmt::format("http2: the server did not select h2 by ALPN (selected \"{}\")", alpn));
  }
  co_return Status::success();
}

Status H2Exchange::startSession(const Request& req, bool addGzip) {
  H2Session::Settings settings;
  settings.entries = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kReceiveWindow}};
  settings.connectionWindow = kReceiveWindow;
  Result<std::unique_ptr<H2Session>> made = H2Session::create(H2Session::Role::client, *this, settings);
  if (!made) return made.error();
  h2_ = std::move(made).value();
  session_ = h2_->get();

  const bool streamed = req.bodyStream != nullptr;
  H2HeaderList fields =
      requestHeaderList(req, streamed ? std::nullopt : std::optional<size_t>(body_.size()), addGzip);
  std::vector<nghttp2_nv> nva = fields.view();
  nghttp2_data_provider provider{};
  provider.read_callback = readRequestBody;
  provider.source.ptr = this;
  bool hasBody = streamed || !body_.empty();
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &provider : nullptr,
                                      nullptr);
  if (id < 0) return Error(std::string("http2: ") + nghttp2_strerror(id));
  streamId_ = id;
  return Status::success();
}

template <class Stream>
asio::awaitable<void> H2Exchange::readLoop(Stream& stream) {
  auto self = shared_from_this();
  H2LoopEnd end = co_await h2ReadLoop(
      stream, *h2_, [this] { return stopped_; }, [this] { wakeWriter(); });  // acknowledgements, window updates
  if (stopped_) co_return;
  if (end.protocol) {
    connectionFailed(*end.protocol);
  } else if (streamClosed_ || remoteEnded_) {
    stopped_ = true;  // the exchange was over; nothing is lost
    notifyChange();
  } else {
    connectionFailed(end.ec, headDone_ ? "" : "read response head");
  }
}

template <class Stream>
asio::awaitable<void> H2Exchange::writeLoop(Stream& stream) {
  auto self = shared_from_this();
  H2LoopEnd end = co_await h2WriteLoop(stream, *h2_, writerWake_, [this] { return stopped_; });
  if (stopped_ || !end.failed()) co_return;
  if (end.protocol) {
    connectionFailed(*end.protocol);
  } else if (!streamClosed_) {
    connectionFailed(end.ec, "write");
  }
}

asio::awaitable<Result<ResponseHead>> H2Exchange::send(Request req) {
  deadline_ = std::chrono::steady_clock::now() + options_.base.timeout;
  const URL& url = req.url;
  const std::string op = requestErrorPrefix(req.method, url);
  auto fail = [&](const Error& e) { return wrap(op, e); };

  bool schemeOK = options_.allowH2C ? (url.scheme == "http" || url.scheme == "https") : url.scheme == "https";
  if (!schemeOK) {
    std::string why = url.scheme == "http" ? " (cleartext HTTP/2 is not enabled)" : "";
    co_return fail(Error(fmt::format("unsupported protocol scheme \"{}\"{}", url.scheme, why)));
  }
  if (Status st = checkRequest(req); !st) co_return fail(st.error());
  bodyStream_ = req.bodyStream;
  if (canceled_) co_return fail(Error("context canceled"));

  if (Status st = co_await connect(url); !st) co_return fail(st.error());
  if (canceled_) co_return fail(Error("context canceled"));

  body_ = std::move(req.body);
  bool addGzip = options_.base.transparentGzip && wantsTransparentGzip(req);
  if (Status st = startSession(req, addGzip); !st) co_return fail(st.error());

  phase_ = "awaiting headers";
  if (tls_) {
    asio::co_spawn(executor_, readLoop(*tls_), asio::detached);
    asio::co_spawn(executor_, writeLoop(*tls_), asio::detached);
  } else {
    asio::co_spawn(executor_, readLoop(tcp_), asio::detached);
    asio::co_spawn(executor_, writeLoop(tcp_), asio::detached);
  }

  while (!headDone_) {
    if (canceled_) co_return fail(Error("context canceled"));
    if (streamClosed_) co_return fail(streamError());
    if (failure_) co_return fail(*failure_);
    co_await waitForChange();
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
      if (session_ && !stopped_) {
        nghttp2_session_consume(session_, streamId_, taken);  // lets the peer send that much more
        wakeWriter();
      }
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
    co_await waitForChange();
  }
}

}  // namespace

std::unique_ptr<HTTPClient> makeHTTP2Client(asio::any_io_executor executor, HTTP2Options options) {
  return std::make_unique<ExchangeClient<H2Exchange>>(std::make_shared<H2Exchange>(std::move(executor), options));
}

}  // namespace corvane::net
