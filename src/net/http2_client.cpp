// The HTTP/2 client's exchanges. An exchange is one stream on an H2Connection
// (net/h2_connection.hpp): it submits the request, maps the response's frames
// to a head, trailers and body, and hands the body out. Without a pool every
// exchange opens a connection of its own, which closes with it, and all of it
// runs on the caller's executor. With a pool (target_keep_alive) exchanges of
// one target key share connections, up to the peer's limit of concurrent
// streams each, and all of them run on the pool's shared strand.
#include "net/http2_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <optional>

#include "net/connection_pool.hpp"
#include "net/exchange_client.hpp"
#include "net/h2_connection.hpp"
#include "net/h2_headers.hpp"
#include "net/h2_request_body.hpp"
#include "net/receive_buffer.hpp"
#include "net/request_checks.hpp"
#include "net/response_body.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxHeaderBytes = 1 << 20;

class H2Exchange final : public std::enable_shared_from_this<H2Exchange>, public H2StreamHandler {
 public:
  H2Exchange(asio::any_io_executor ex, HTTP2Options opts) : executor_(ex), options_(opts), stateChanged_(ex) {}
  ~H2Exchange() { requestBody_.closeRead(); }

  asio::awaitable<Result<ResponseHead>> send(Request req);
  asio::awaitable<Result<size_t>> readSome(std::span<char> into);
  const Headers& trailers() const { return trailers_; }
  void cancelNow();
  void shutdown();
  asio::any_io_executor executor() const { return executor_; }

  // ---- H2StreamHandler
  void onBeginHeaders(const nghttp2_frame& frame) override;
  int onHeader(std::string_view name, std::string_view value) override;
  void onFrameRecv(const nghttp2_frame& frame) override;
  void onData(std::string_view data) override;
  void onStreamClose(uint32_t errorCode) override;
  void connectionFailed(const error_code& ec, const std::optional<Error>& protocol) override;
  Error timeoutOr(const error_code& ec, std::string_view context) const override;
  void setPhase(const char* phase) override { phase_ = phase; }
  bool canceled() const override { return canceled_; }
  void notifyChange() override { stateChanged_.cancel(); }
  asio::awaitable<void> waitForChange() override;

 private:
  asio::awaitable<Status> attach(const URL& url, const H2Connection* refusedBy);
  Status submit(const Request& req, bool addGzip);
  void fail(Error error);
  std::string timeoutText() const;
  Error streamError() const;
  void detach();

  asio::any_io_executor executor_;
  HTTP2Options options_;
  asio::steady_timer stateChanged_;
  std::shared_ptr<H2Connection> conn_;
  Clock::time_point deadline_{};
  const char* phase_ = "connecting";

  H2RequestBody requestBody_;

  // Response.
  int32_t streamId_ = -1;
  ResponseHead head_;
  bool inTrailers_ = false;
  bool headDone_ = false;
  size_t headerBytes_ = 0;
  Headers trailers_;
  ReceiveBuffer received_;  // body bytes not yet handed to the caller
  ResponseBody responseBody_;
  bool remoteEnded_ = false;
  bool streamClosed_ = false;
  uint32_t closeCode_ = 0;

  std::optional<Error> failure_;
  bool opensConnection_ = false;  // while this exchange dials conn_ (shared or not)
  bool canceled_ = false;
  std::optional<Error> bodyError_;
};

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
  requestBody_.closeRead();
  notifyChange();
}

void H2Exchange::connectionFailed(const error_code& ec, const std::optional<Error>& protocol) {
  if (streamClosed_) {
    // Its end is known, a refusal among them (which send() may not have seen yet and
    // retries): what became of the connection afterwards changes nothing for it.
  } else if (!headDone_ && streamId_ > 0 && conn_ && conn_->unprocessed(streamId_)) {
    // A connection that ends after its GOAWAY may not have refused each stream above
    // the GOAWAY's last one (one whose request never left, say): taken as refused.
    streamClosed_ = true;
    closeCode_ = NGHTTP2_REFUSED_STREAM;
  } else if (protocol) {
    fail(*protocol);
  } else if (!remoteEnded_) {  // a stream whose whole response came has lost nothing
    fail(timeoutOr(ec, headDone_ ? "" : "read response head"));
  }
  conn_.reset();  // the connection has forgotten this stream
  notifyChange();
}

// The exchange no longer needs its stream.
void H2Exchange::detach() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  conn_.reset();
  conn->release(streamId_, streamId_ > 0 && !streamClosed_, received_.size());
}

void H2Exchange::cancelNow() {
  if (canceled_) return;
  canceled_ = true;
  requestBody_.closeRead();
  if (conn_ && (opensConnection_ || (!conn_->shared() && streamId_ < 0))) {
    // Stops the dial (exchanges waiting for it look for another connection), or ends
    // its own connection before any stream.
    conn_->close();
  } else {
    detach();  // resets the stream, or leaves a connection that others share
  }
  notifyChange();
}

void H2Exchange::shutdown() {
  requestBody_.closeRead();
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
  // A stream refused before its answer may go once more with the same body;
  // send() closes it when it does not.
  if (errorCode != NGHTTP2_REFUSED_STREAM || headDone_) requestBody_.closeRead();
  notifyChange();
}

// A shared connection of the key with room (other than the one that refused the
// stream's first attempt), one being opened that will have room, or a new one; a
// private connection without a pool.
asio::awaitable<Status> H2Exchange::attach(const URL& url, const H2Connection* refusedBy) {
  const std::shared_ptr<ConnectionPool>& pool = options_.base.pool;
  if (!pool || pool->shutDown()) {  // after the agent's stop nothing is kept any more
    conn_ = std::make_shared<H2Connection>(executor_, options_, /*shared=*/false);
    opensConnection_ = true;
    auto opening = conn_->open(url, shared_from_this(), deadline_);
    Status opened = co_await std::move(opening);
    opensConnection_ = false;
    co_return opened;
  }
  PoolKey key{url.scheme, url.host, std::to_string(url.effectivePort()), options_.base.skipVerify, true,
              options_.allowH2C};
  for (;;) {
    if (canceled_) co_return Error("context canceled");
    auto found = std::static_pointer_cast<H2Connection>(pool->findShared(key, refusedBy));
    if (!found) {
      conn_ = std::make_shared<H2Connection>(executor_, options_, /*shared=*/true);
      conn_->reserve();
      if (!pool->shutDown()) pool->addShared(key, conn_);
      opensConnection_ = true;
      auto opening = conn_->open(url, shared_from_this(), deadline_);
      Status opened = co_await std::move(opening);
      opensConnection_ = false;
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
    if (canceled_) co_return Error("context canceled");
    if (found->usable() && found->acceptsStream()) co_return Status::success();
    if (found->usable()) {
      conn_.reset();  // full once the peer's limit was known: look again
      continue;
    }
    if (Clock::now() >= deadline_) co_return Error(timeoutText());
    if (found->openFailure()) co_return *found->openFailure();
    conn_.reset();  // it ended meanwhile: look again
  }
}

Status H2Exchange::submit(const Request& req, bool addGzip) {
  H2HeaderList fields = requestHeaderList(req, requestBody_.length(), addGzip);
  nghttp2_data_provider provider = requestBody_.provider();
  Result<int32_t> id = conn_->submit(shared_from_this(), fields, requestBody_.empty() ? nullptr : &provider);
  if (!id) return id.error();
  streamId_ = *id;
  return Status::success();
}

asio::awaitable<Result<ResponseHead>> H2Exchange::send(Request req) {
  auto self = shared_from_this();
  deadline_ = Clock::now() + options_.base.timeout;
  const URL& url = req.url;
  auto failWith = [&](const Error& e) { return wrap(requestErrorPrefix(req.method, url), e); };

  bool schemeOK = options_.allowH2C ? (url.scheme == "http" || url.scheme == "https") : url.scheme == "https";
  if (!schemeOK) {
    std::string why = url.scheme == "http" ? " (cleartext HTTP/2 is not enabled)" : "";
    co_return failWith(Error(fmt::format("unsupported protocol scheme \"{}\"{}", url.scheme, why)));
  }
  if (Status st = checkRequest(req); !st) co_return failWith(st.error());
  // The pipe calls back from the writer's thread; hop onto our executor.
  requestBody_.set(std::move(req.body), req.bodyStream, [weak = weak_from_this(), ex = executor_] {
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self || !self->conn_) return;
      self->requestBody_.readable();
      if (!self->streamClosed_) self->conn_->resume(self->streamId_);
    });
  });
  if (canceled_) co_return failWith(Error("context canceled"));

  const bool addGzip = options_.base.transparentGzip && wantsTransparentGzip(req);
  std::shared_ptr<H2Connection> refusedBy;  // held, so that no new connection takes its address
  for (bool retried = false;; retried = true) {
    if (Status st = co_await attach(url, refusedBy.get()); !st) {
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
    if (!refused || retried || !requestBody_.rewind()) {
      requestBody_.closeRead();
      co_return failWith(streamError());
    }
    refusedBy = conn_;
    detach();
    streamId_ = -1;
    streamClosed_ = remoteEnded_ = inTrailers_ = false;
    closeCode_ = 0;
    headerBytes_ = 0;
    head_ = ResponseHead();
    trailers_ = Headers();
    received_.clear();
  }

  completeResponseHead(head_);
  responseBody_.begin(head_, addGzip);
  phase_ = "reading body";
  co_return head_;
}

asio::awaitable<Result<size_t>> H2Exchange::readSome(std::span<char> into) {
  if (!headDone_) co_return Error("no response to read");
  if (bodyError_) co_return *bodyError_;
  auto self = shared_from_this();
  for (;;) {
    // Neither waits for the buffer to empty: a response that keeps coming would
    // hold both off for as long as it lasts.
    if (canceled_) {
      bodyError_ = Error("context canceled");
      co_return *bodyError_;
    }
    if (!remoteEnded_ && Clock::now() >= deadline_) {
      detach();
      bodyError_ = Error(timeoutText());
      co_return *bodyError_;
    }
    std::string_view pending = received_.pending();
    if (!pending.empty()) {
      Result<ResponseBody::Step> step = responseBody_.take(pending, into);
      if (!step) {
        bodyError_ = step.error();
        co_return *bodyError_;
      }
      received_.take(step->taken);
      if (conn_) conn_->consume(streamId_, step->taken);
      if (step->produced > 0 || into.empty()) co_return step->produced;
      continue;
    }
    if (remoteEnded_) {
      if (Status st = responseBody_.finish(); !st) {
        bodyError_ = st.error();
        co_return *bodyError_;
      }
      co_return size_t{0};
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
  // Exchanges on shared connections run where those connections do.
  if (options.base.pool) executor = options.base.pool->sharedExecutor();
  return std::make_unique<ExchangeClient<H2Exchange>>(std::make_shared<H2Exchange>(std::move(executor), options));
}

}  // namespace corvane::net
