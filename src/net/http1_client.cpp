// The HTTP/1.1 client on Beast. One connection per client, closed when the
// client is dropped; with a pool (ClientOptions::pool) a connection whose
// response was read to its end is parked for later exchanges instead, and an
// exchange starts on a parked connection when there is one.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <optional>

#include "net/connection_pool.hpp"
#include "net/exchange_client.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/request_checks.hpp"
#include "net/response_body.hpp"
#include "net/tcp_dial.hpp"
#include "net/text.hpp"
#include "net/tls_stream.hpp"
#include "net/transfer_steps.hpp"

#ifndef CORVANE_BUILD_VERSION
#define CORVANE_BUILD_VERSION "dev"
#endif

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;      // response head, and trailers
constexpr size_t kReadBufferLimit = 2 << 20;  // head plus one read of body
constexpr size_t kBodyReadSize = 64 * 1024;
constexpr int kMaxInformationalResponses = 5;
// A request body at least this large may fill the socket buffers before the target
// reads it: its answer is read while it is written (see exchangeHead).
constexpr size_t kAnswerWhileWritingFrom = 64 * 1024;

// Keeps the response head, the trailers and the body apart. Beast's own parser
// would merge chunked trailers into the header fields.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseHead head;
  Headers trailers;
  int version = 11;
  std::string body;  // decoded transfer framing, not yet handed out
  size_t bodyPos = 0;

  std::string_view pendingBody() const { return std::string_view(body).substr(bodyPos); }
  void consumed(size_t n) {
    bodyPos += n;
    if (bodyPos == body.size()) {
      body.clear();
      bodyPos = 0;
    }
  }
  // While set, body bytes go straight onto the end of `out`, at most `room` of them;
  // the rest waits in `body` as usual.
  void appendTo(std::string* out, size_t room) {
    direct_ = out;
    directRoom_ = room;
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int v, error_code&) override {
    head.status = code;
    head.reason = std::string(reason);
    version = v;
    head.proto = fmt::format("HTTP/{}.{}", v / 10, v % 10);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (is_header_done()) {
      trailers.add(name, value);
    } else {
      head.headers.add(name, value);
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view b, error_code&) override {
    keep(b);
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
    keep(b);
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  void keep(beast::string_view b) {
    size_t direct = 0;
    if (direct_ && bodyPos == body.size()) {  // nothing older waits in `body`
      direct = std::min(b.size(), directRoom_);
      direct_->append(b.data(), direct);
      directRoom_ -= direct;
    }
    body.append(b.data() + direct, b.size() - direct);
  }

  std::string* direct_ = nullptr;
  size_t directRoom_ = 0;
};

// The request line and header block. `absoluteTarget` for plain http through a
// proxy, which wants the whole URL in the request line.
std::string requestHeadText(const Request& req, std::string_view proxyAuthorization, bool absoluteTarget,
                            bool addGzip) {
  const URL& url = req.url;
  const std::string target = url.requestTarget();
  const std::string_view host = req.authority.empty() ? url.hostPort : req.authority;
  // One allocation: room for everything below but the header fields is a guess.
  size_t size = req.method.size() + target.size() + host.size() + proxyAuthorization.size() + 256;
  if (absoluteTarget) size += url.scheme.size() + url.hostPort.size();
  for (const auto& f : req.headers.fields()) size += f.name.size() + f.value.size() + 4;
  std::string text;
  text.reserve(size);
  text.append(req.method).append(" ");
  if (absoluteTarget) text.append(url.scheme).append("://").append(url.hostPort);
  text.append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  if (!req.headers.contains("User-Agent")) text.append("User-Agent: corvane/" CORVANE_BUILD_VERSION "\r\n");
  for (const auto& f : req.headers.fields()) {
    if (isClientManagedHeader(f.name)) continue;
    text.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (!req.body.empty()) {
    fmt::format_to(std::back_inserter(text), "Content-Length: {}\r\n", req.body.size());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    text.append("Content-Length: 0\r\n");
  }
  if (addGzip) text.append("Accept-Encoding: gzip\r\n");
  if (!proxyAuthorization.empty())
    text.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
  text.append("\r\n");
  return text;
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item =
        trimASCIISpace(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// A connection between exchanges, kept by the pool.
class ParkedConnection final : public IdleConnection {
 public:
  ParkedConnection(std::unique_ptr<beast::tcp_stream> tcp, std::unique_ptr<TLSStream> tls)
      : tcp(std::move(tcp)), tls(std::move(tls)) {}
  bool stillOpen() override {
    // Over TLS the bytes waiting may be a session ticket, or the target's close_notify.
    if (tls) return tls->idleInputIsHarmless();
    return peerStillOpen(tcp->socket().native_handle());
  }

  std::unique_ptr<beast::tcp_stream> tcp;
  std::unique_ptr<TLSStream> tls;
};

// Methods a request may be sent again for when its connection failed before any
// byte of the response came.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// The state of one exchange; shared so that a cancel posted from another thread
// finds it alive or not at all.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor ex, ClientOptions opts)
      : executor_(ex),
        options_(opts),
        buffer_(kReadBufferLimit) {}

  asio::awaitable<Result<ResponseHead>> send(Request req);
  asio::awaitable<Result<size_t>> readSome(std::span<char> into);
  // appendSome is for bodies handed out as received (canAppend()).
  bool canAppend() const { return headDone_ && body_.passesThrough(); }
  asio::awaitable<Result<size_t>> appendSome(std::string& out, size_t room);
  const Headers& trailers() const { return parser_ ? parser_->trailers : empty_; }
  void cancelNow();
  asio::any_io_executor executor() const { return executor_; }

 private:
  // A request being written beside the reading of its answer.
  struct RequestWriter {
    explicit RequestWriter(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;  // cancelled when the write ends
    bool running = true;
    bool stop = false;  // the answer came: the rest of the request is not sent
    error_code ec;
  };

  template <class Stream>
  asio::awaitable<Result<ResponseHead>> exchangeHead(Stream& stream, const std::string& text,
                                                     const Request& req);
  template <class Stream, class Buffers>
  asio::awaitable<error_code> writeRequest(Stream& stream, const Buffers& out, const bool* stop);
  template <class Stream>
  asio::awaitable<Status> readHead(Stream& stream, const Request& req);
  template <class Take>
  asio::awaitable<Result<size_t>> nextBody(Take take, std::string* direct, size_t room);
  template <class Stream>
  asio::awaitable<error_code> readMore(Stream& stream);
  asio::awaitable<error_code> readMore();
  asio::awaitable<Result<ResponseHead>> finishHead(const Request& req, bool addedGzip);
  asio::awaitable<Status> open(const URL& url, const std::optional<ProxyEndpoint>& proxy,
                               const std::string& port);
  void adopt(std::unique_ptr<IdleConnection> parked);
  void dropConnection();
  void park();
  beast::tcp_stream& lowest() { return tls_ ? tls_->next_layer() : *tcp_; }
  Error failure(const error_code& ec, std::string_view context) const;
  std::string timeoutText() const;

  asio::any_io_executor executor_;
  ClientOptions options_;
  std::unique_ptr<NameResolver> resolver_;  // made on the first dial; a reused connection needs none
  std::unique_ptr<beast::tcp_stream> tcp_;  // null until dialed or adopted, and once parked
  std::unique_ptr<TLSStream> tls_;
  std::optional<PoolKey> poolKey_;  // set when the connection may be parked afterwards
  size_t bytesWritten_ = 0;         // of the request, on the current connection
  bool requestWritten_ = false;     // whole: else the connection is not kept
  bool interimAnswered_ = false;    // a 1xx response came on the current connection

  beast::flat_buffer buffer_;
  std::optional<ResponseParser> parser_;
  ResponseBody body_;
  std::optional<Error> bodyError_;
  std::chrono::steady_clock::time_point deadline_{};
  const char* phase_ = "connecting";
  bool canceled_ = false;
  bool headDone_ = false;
  Headers empty_;
};

std::string Exchange::timeoutText() const {
  auto ms = options_.timeout.count();
  std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return fmt::format("timeout of {} exceeded while {}", limit, phase_);
}

Error Exchange::failure(const error_code& ec, std::string_view context) const {
  if (canceled_) return Error("context canceled", ec);
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline_)
    return Error(timeoutText(), ec);
  std::string cause = ec.message();
  if (ec == http::error::partial_message) cause = "unexpected EOF";
  if (ec == http::error::end_of_stream) cause = "connection closed before the response head (EOF)";
  if (context.empty()) return Error(cause, ec);
  return Error(fmt::format("{}: {}", context, cause), ec);
}

void Exchange::cancelNow() {
  canceled_ = true;
  if (resolver_) resolver_->cancel();
  error_code ignored;
  if (tcp_ || tls_) lowest().socket().close(ignored);
}

template <class Stream>
asio::awaitable<error_code> Exchange::readMore(Stream& stream) {
  auto [ec, n] = co_await http::async_read_some(stream, buffer_, *parser_, kTuple);
  if (ec == asio::ssl::error::stream_truncated && parser_->need_eof()) {
    // A body delimited by the end of the connection, without TLS close_notify.
    error_code eofEc;
    parser_->put_eof(eofEc);
    co_return eofEc;
  }
  co_return ec;
}

asio::awaitable<error_code> Exchange::readMore() {
  // Beast reads only into the buffer's free space (at least 512 bytes), so a
  // buffer sized for the head would take a large body 512 bytes per read. A body
  // that came in with the head needs no room.
  const auto remaining = parser_->content_length_remaining();
  const bool bodyBuffered = remaining && *remaining <= buffer_.size();
  if (!bodyBuffered && buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  if (tls_) co_return co_await readMore(*tls_);
  co_return co_await readMore(*tcp_);
}

template <class Stream, class Buffers>
asio::awaitable<error_code> Exchange::writeRequest(Stream& stream, const Buffers& out, const bool* stop) {
  auto untilStopped = transferAllUnless(stop);
  auto [ec, n] = co_await asio::async_write(stream, out, untilStopped, kTuple);
  bytesWritten_ = n;
  if (!ec && n == asio::buffer_size(out)) {
    requestWritten_ = true;
    phase_ = "awaiting headers";
  }
  co_return ec;
}

template <class Stream>
asio::awaitable<Status> Exchange::readHead(Stream& stream, const Request& req) {
  for (int informational = 0;; ++informational) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (req.method == "HEAD") parser_->skip(true);
    auto [rec, rn] = co_await http::async_read_header(stream, buffer_, *parser_, kTuple);
    if (rec) co_return failure(rec, "read response head");
    int status = parser_->head.status;
    if (status < 100 || status >= 200 || status == 101) co_return Status::success();
    interimAnswered_ = true;
    if (informational == kMaxInformationalResponses) co_return Error("too many 1xx informational responses");
  }
}

template <class Stream>
asio::awaitable<Result<ResponseHead>> Exchange::exchangeHead(Stream& stream, const std::string& text,
                                                             const Request& req) {
  phase_ = "sending the request";
  requestWritten_ = false;
  const std::array<asio::const_buffer, 2> out{asio::buffer(text), asio::buffer(req.body)};
  if (req.body.size() < kAnswerWhileWritingFrom) {
    if (error_code wec = co_await writeRequest(stream, out, nullptr)) co_return failure(wec, "write");
    Status head = co_await readHead(stream, req);
    if (!head) co_return head.error();
    co_return parser_->head;
  }

  // A target may answer a large body before it has taken all of it (413, 401) and
  // then stop reading it: the answer is read while the request is written, and an
  // answer that comes first ends the write. Both run on this exchange's strand.
  RequestWriter writer(executor_);
  auto write = [self = shared_from_this(), &stream, &out, &writer]() -> asio::awaitable<void> {
    writer.ec = co_await self->writeRequest(stream, out, &writer.stop);
    writer.running = false;
    writer.done.cancel();
  };
  asio::co_spawn(executor_, std::move(write), asio::detached);
  Status head = co_await readHead(stream, req);
  if (head && writer.running) {
    writer.stop = true;
    error_code ignored;
    lowest().socket().cancel(ignored);
  }
  while (writer.running) {
    writer.done.expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await writer.done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // With the answer in hand, a write the target cut short does not matter.
  if (head) co_return parser_->head;
  if (writer.ec) co_return failure(writer.ec, "write");
  co_return head.error();
}

asio::awaitable<Result<ResponseHead>> Exchange::finishHead(const Request& req, bool addedGzip) {
  ResponseHead& head = parser_->head;
  std::vector<std::string> codings = head.headers.values("Transfer-Encoding");
  if (!codings.empty()) {
    if (codings.size() != 1 || !equalsIgnoreCase(trimASCIISpace(codings[0]), "chunked")) {
      co_return Error("unsupported transfer encoding: " + fmt::format("{}", fmt::join(codings, ",")));
    }
    head.headers.remove("Transfer-Encoding");
    head.headers.remove("Content-Length");  // the chunked framing wins
    head.transferEncoding = {"chunked"};
  }
  head.contentLength = -1;
  if (!parser_->chunked()) {
    if (auto len = parser_->content_length()) head.contentLength = static_cast<int64_t>(*len);
  }
  std::string_view connection;
  for (const auto& f : head.headers.fields()) {
    if (f.name == "Connection" && hasToken(f.value, "close")) head.close = true;
    if (f.name == "Connection" && hasToken(f.value, "keep-alive")) connection = "keep-alive";
  }
  if (parser_->version < 11 && connection.empty()) head.close = true;

  body_.begin(head, addedGzip);
  headDone_ = true;
  phase_ = "reading body";
  co_return head;
}

asio::awaitable<Result<ResponseHead>> Exchange::send(Request req) {
  deadline_ = std::chrono::steady_clock::now() + options_.timeout;
  const URL& url = req.url;
  auto fail = [&](const Error& e) { return wrap(requestErrorPrefix(req.method, url), e); };

  if (url.scheme != "http" && url.scheme != "https") {
    co_return fail(Error("unsupported protocol scheme " + fmt::format("\"{}\"", url.scheme)));
  }
  if (Status st = checkRequest(req); !st) co_return fail(st.error());
  if (req.bodyStream) co_return fail(Error("a streamed request body needs HTTP/2"));
  if (canceled_) co_return fail(Error("context canceled"));

  std::optional<ProxyEndpoint> proxy;
  std::string port = std::to_string(url.effectivePort());
  if (options_.useEnvironmentProxy) {
    auto chosen = proxyFor(url.scheme, url.host, port, processEnvironment());
    if (!chosen) co_return fail(chosen.error());
    proxy = std::move(chosen.value());
  }

  bool viaPlainProxy = proxy && url.scheme == "http";
  bool addedGzip = options_.transparentGzip && wantsTransparentGzip(req);
  std::string text =
      requestHeadText(req, viaPlainProxy ? proxy->authorization : std::string(), viaPlainProxy, addedGzip);

  if (options_.pool && !proxy)
    poolKey_ = PoolKey{url.scheme, url.host, port, options_.skipVerify, /*http2=*/false, /*h2c=*/false};
  bool reused = false;
  if (poolKey_) {
    if (auto parked = options_.pool->take(*poolKey_)) {
      adopt(std::move(parked));
      reused = true;
    }
  }

  Result<ResponseHead> head = Error("no response");
  for (;;) {
    if (!reused) {
      if (Status st = co_await open(url, proxy, port); !st) co_return fail(st.error());
    }
    bytesWritten_ = 0;
    interimAnswered_ = false;
    if (tls_) {
      head = co_await exchangeHead(*tls_, text, req);
    } else {
      head = co_await exchangeHead(*tcp_, text, req);
    }
    if (head || !reused) break;
    // A parked connection the target closed meanwhile: the request goes once more on
    // a new connection when no byte of an answer came and sending it again is safe.
    const bool answered = interimAnswered_ || buffer_.size() != 0 || (parser_ && parser_->got_some());
    const bool safe = isIdempotent(req.method) || bytesWritten_ == 0;
    if (answered || !safe || canceled_ || std::chrono::steady_clock::now() >= deadline_) break;
    dropConnection();
    reused = false;
  }
  if (!head) co_return fail(head.error());
  Result<ResponseHead> finished = co_await finishHead(req, addedGzip);
  if (!finished) co_return fail(finished.error());
  co_return finished;
}

asio::awaitable<Status> Exchange::open(const URL& url, const std::optional<ProxyEndpoint>& proxy,
                                       const std::string& port) {
  const bool secure = url.scheme == "https";
  DialTarget target{.host = url.host,
                    .port = port,
                    .proxy = proxy ? &*proxy : nullptr,
                    .tunnel = secure,  // plain http speaks to the proxy itself
                    .tls = secure,
                    .skipVerify = options_.skipVerify,
                    .deadline = deadline_,
                    .life = ConnectionLife::limited};
  phase_ = "connecting";
  if (!resolver_) resolver_ = systemResolver(executor_);
  if (!tcp_) tcp_ = std::make_unique<beast::tcp_stream>(executor_);
  auto dialing = dial(*resolver_, *tcp_, tls_, target);
  std::optional<DialFailure> failed = co_await std::move(dialing);
  if (!failed) co_return Status::success();
  switch (failed->step) {
    case DialStep::lookup:
    case DialStep::connect:
      if (!proxy) co_return failure(failed->ec, failed->context);
      co_return wrap("proxy " + proxy->host + ":" + proxy->port, failure(failed->ec, failed->context));
    case DialStep::tunnel:
      phase_ = "connecting through the proxy";
      if (failed->proxyStatus != 0) {
        co_return Error(fmt::format("proxyconnect tcp: proxy answered CONNECT with {} {}", failed->proxyStatus,
                                    failed->proxyReason));
      }
      if (failed->proxySentEarly) co_return Error("proxyconnect tcp: proxy sent data before the tunnel was used");
      co_return failure(failed->ec, "proxyconnect tcp");
    case DialStep::tls:
      phase_ = "doing the TLS handshake";
      if (failed->ec && (canceled_ || failed->ec == beast::error::timeout)) co_return failure(failed->ec, "");
      co_return *failed->tls;
  }
  co_return Error("dial failed");
}

void Exchange::adopt(std::unique_ptr<IdleConnection> parked) {
  auto* mine = static_cast<ParkedConnection*>(parked.get());  // only this client parks under its keys
  tcp_ = std::move(mine->tcp);
  tls_ = std::move(mine->tls);
  lowest().expires_at(deadline_);
}

void Exchange::dropConnection() {
  error_code ignored;
  lowest().socket().close(ignored);
  tls_.reset();
  tcp_.reset();
  buffer_.clear();
  parser_.reset();
}

// After a response read to its end: the connection goes back to the pool unless
// the target asked to close it, the time limit passed, or bytes beyond the
// response are waiting.
void Exchange::park() {
  if (!poolKey_ || canceled_ || !parser_ || !parser_->is_done() || !parser_->keep_alive()) return;
  if (parser_->head.close || parser_->head.status == 101 || buffer_.size() != 0 || !requestWritten_) return;
  if (std::chrono::steady_clock::now() >= deadline_) return;
  lowest().expires_never();
  PoolKey key = std::move(*poolKey_);
  poolKey_.reset();
  options_.pool->put(key, std::make_unique<ParkedConnection>(std::move(tcp_), std::move(tls_)));
}

// The next body bytes: what the parser holds goes through `take`; when it holds
// nothing, more is read, straight onto the end of `direct` when that is given.
template <class Take>
asio::awaitable<Result<size_t>> Exchange::nextBody(Take take, std::string* direct, size_t room) {
  if (!headDone_) co_return Error("no response to read");
  if (bodyError_) co_return *bodyError_;
  for (;;) {
    std::string_view pending = parser_->pendingBody();
    if (!pending.empty()) {
      Result<ResponseBody::Step> step = take(pending);
      if (!step) {
        bodyError_ = step.error();
        co_return *bodyError_;
      }
      parser_->consumed(step->taken);
      if (step->produced > 0 || room == 0) co_return step->produced;
      continue;
    }
    if (parser_->is_done()) {
      if (Status st = body_.finish(); !st) {
        bodyError_ = st.error();
        co_return *bodyError_;
      }
      park();
      co_return size_t{0};
    }
    if (canceled_) {
      bodyError_ = Error("context canceled");
      co_return *bodyError_;
    }
    const size_t before = direct ? direct->size() : 0;
    error_code ec;
    {
      // Unset on every way out: the string belongs to the caller.
      struct Appending {
        ResponseParser& parser;
        ~Appending() { parser.appendTo(nullptr, 0); }
      } appending{*parser_};
      parser_->appendTo(direct, room);
      ec = co_await readMore();
    }
    if (ec) {
      bodyError_ = failure(ec, "");
      co_return *bodyError_;
    }
    if (direct && direct->size() > before) co_return direct->size() - before;
  }
}

asio::awaitable<Result<size_t>> Exchange::readSome(std::span<char> into) {
  return nextBody([this, into](std::string_view received) { return body_.take(received, into); }, nullptr,
                  into.size());
}

asio::awaitable<Result<size_t>> Exchange::appendSome(std::string& out, size_t room) {
  auto take = [&out, room](std::string_view received) {
    const size_t n = std::min(received.size(), room);
    out.append(received.data(), n);
    return Result<ResponseBody::Step>(ResponseBody::Step{n, n});
  };
  return nextBody(take, &out, room);
}

}  // namespace

std::unique_ptr<HTTPClient> makeHTTP1Client(asio::any_io_executor executor, ClientOptions options) {
  return std::make_unique<ExchangeClient<Exchange>>(std::make_shared<Exchange>(std::move(executor), options));
}

}  // namespace corvane::net
