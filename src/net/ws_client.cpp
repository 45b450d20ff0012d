#include "net/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/async_mutex.hpp"
#include "common/utf8.hpp"
#include "net/proxy.hpp"
#include "net/tcp_dial.hpp"
#include "net/text.hpp"
#include "net/tls_stream.hpp"
#include "net/transfer_steps.hpp"
#include "net/url.hpp"
#include "net/ws_accept.hpp"
#include "net/ws_frames.hpp"

namespace corvane::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds the answer to a ping or a close frame, and the drain after a close frame.
constexpr auto kControlAnswerLimit = std::chrono::seconds(1);
// Frame headers are read in small steps, so that an idle connection holds little;
// payloads go straight into the message.
constexpr size_t kHeaderReadSize = 4096;
constexpr size_t kPayloadStep = 256 * 1024;
// A payload given its whole room is read in pieces this small, each unmasked and
// checked while it is still in cache.
constexpr size_t kHotStep = 64 * 1024;
// A frame up to this size is given its whole room at once: growing it step by step
// copies it and faults fresh pages in at every step. Only address space is taken
// ahead of the bytes; larger claims grow with what arrives.
constexpr uint64_t kReserveWhole = 8u << 20;
// Masking goes through a buffer of this size: larger means fewer writes per message.
constexpr size_t kMaskChunk = 256 * 1024;
// An unmasked payload this large leaves as it is, beside its header, instead of
// being copied into the batch: the copy would cost more than the write it saves.
constexpr size_t kUnmaskedDirect = 16 * 1024;
constexpr size_t kDrainBuffer = 64 * 1024;
// A batch of small messages is framed into one buffer and sent once it holds this much.
constexpr size_t kBatchSend = 1u << 20;

Error netError(std::string_view what, const error_code& ec) {
  return Error(std::string(what) + ": " + ec.message(), ec);
}

uint32_t nextMaskKey() {
  static const auto generate = websocket::detail::make_prng(true);
  return generate();
}

// The data phase of a connection, at either end: framing, masking, ping and close
// answers. Every frame, the answers included, goes out through writeMu_, so frames
// never interleave.
template <class Stream>
class Connection final : public WSConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, beast::flat_buffer received, uint64_t readLimit, wsframe::Role role)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        in_(std::move(received)),
        readLimit_(readLimit),
        role_(role),
        writeMu_(executor_) {}

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<WSReadResult> read() override {
    std::string message;
    bool inMessage = false;
    bool text = false;
    bool ascii = true;  // so far; a text message that is not gets the full UTF-8 check
    for (;;) {
      wsframe::Header header;
      size_t headerSize = 0;
      for (;;) {
        auto parsed = wsframe::parseHeader(buffered(), header, role_);
        if (!parsed) co_return co_await fail(1002, parsed.error().message);
        if ((headerSize = *parsed) != 0) break;
        if (error_code ec = co_await fill(); ec) co_return transportFailure(ec);
      }
      in_.consume(headerSize);

      if (header.opcode >= wsframe::close) {
        std::string payload;
        if (error_code ec = co_await readPayload(payload, header, nullptr); ec) co_return transportFailure(ec);
        if (header.opcode == wsframe::ping) {
          answerPing(std::move(payload));
          continue;
        }
        if (header.opcode == wsframe::pong) continue;
        co_return co_await closeReceived(payload);
      }

      if (header.opcode == wsframe::continuation && !inMessage)
        co_return co_await fail(1002, "continuation frame without a message");
      if (header.opcode != wsframe::continuation && inMessage)
        co_return co_await fail(1002, "new message inside a fragmented one");
      if (!inMessage) {
        inMessage = true;
        text = header.opcode == wsframe::text;
      }
      if (header.length > readLimit_ - message.size()) co_return co_await fail(1009, "", "read limit exceeded");
      if (error_code ec = co_await readPayload(message, header, text ? &ascii : nullptr); ec)
        co_return transportFailure(ec);
      if (!header.fin) continue;
      // Between messages an idle connection keeps no large buffer.
      if (in_.size() == 0 && in_.capacity() > kHeaderReadSize) in_.shrink_to_fit();
      WSReadResult r;
      r.kind = WSReadResult::Kind::message;
      r.text = text;
      r.validUTF8 = text && (ascii || utf8::firstInvalid(message) == message.size());
      r.payload = std::move(message);
      co_return r;
    }
  }

  asio::awaitable<Status> write(WSOpcode opcode, std::string_view payload) override {
    auto guard = co_await writeMu_.lock();
    if (closeSent_) co_return Error("websocket: close sent");
    if (opcode == WSOpcode::close) {
      if (payload.size() > wsframe::maxControlPayload) co_return Error("websocket: invalid control frame");
      closeSent_ = true;
    }
    error_code ec = co_await writeFrame(static_cast<uint8_t>(opcode), payload);
    if (ec) co_return Error("websocket: " + ec.message(), ec);
    co_return Status{};
  }

  asio::awaitable<Status> writeBatch(std::span<const WSOutgoing> messages) override {
    auto guard = co_await writeMu_.lock();
    if (closeSent_) co_return Error("websocket: close sent");
    error_code ec;
    const size_t direct = role_ == wsframe::Role::server ? kUnmaskedDirect : kMaskChunk;
    for (const auto& m : messages) {
      const auto opcode = static_cast<uint8_t>(m.opcode);
      if (m.payload.size() > direct) {
        // A large message is sent as it is, or masked chunk by chunk, instead of being copied whole.
        ec = co_await sendBatch();
        if (!ec) ec = co_await writeFrame(opcode, m.payload);
      } else {
        appendFrame(opcode, m.opcode == WSOpcode::ping ? m.payload.substr(0, wsframe::maxControlPayload) : m.payload);
        if (batchSize_ >= kBatchSend) ec = co_await sendBatch();
      }
      if (ec) break;
    }
    if (!ec) ec = co_await sendBatch();
    if (ec) co_return Error("websocket: " + ec.message(), ec);
    co_return Status{};
  }

  void setReadLimit(uint64_t limit) override { readLimit_ = limit; }

  void closeNow() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

  std::chrono::steady_clock::time_point lastReceived() const override { return lastReceived_; }
  std::optional<std::chrono::steady_clock::time_point> sendStalledSince() const override { return stalledSince_; }
  uint64_t sends() const override { return sends_; }

 private:
  auto& socket() { return beast::get_lowest_layer(stream_).socket(); }

  // Close alone, no shutdown first: close aborts a pending read under the reactor's
  // lock, while a shutdown's end of stream could reach a read on another thread first
  // and pass our own close off as the peer's.
  void closeSocket() {
    error_code ec;
    socket().close(ec);
  }

  std::string_view buffered() const {
    return std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
  }

  asio::awaitable<error_code> fill() {
    auto space = in_.prepare(kHeaderReadSize);
    auto [ec, n] = co_await stream_.async_read_some(space, kTuple);
    in_.commit(n);
    if (n > 0) lastReceived_ = std::chrono::steady_clock::now();
    co_return n > 0 ? error_code{} : ec;
  }

  // Appends the frame's payload, unmasked: what is buffered, then straight from the
  // stream. Beyond kReserveWhole the message grows step by step, so a length the
  // peer only claims takes little memory. `*ascii`, when given, turns false on a
  // byte >= 0x80.
  asio::awaitable<error_code> readPayload(std::string& out, const wsframe::Header& header, bool* ascii) {
    const size_t start = out.size();
    const uint64_t n = header.length;
    const bool whole = n <= kReserveWhole;
    if (whole) out.reserve(start + static_cast<size_t>(n));
    auto arrived = [&](size_t from, size_t count) {
      char* p = out.data() + from;
      if (header.masked) wsframe::applyMask(p, p, count, header.maskKey, from - start);
      if (ascii && *ascii) *ascii = utf8::isASCII(std::string_view(p, count));
    };
    size_t have = static_cast<size_t>(std::min<uint64_t>(in_.size(), n));
    out.append(buffered().substr(0, have));
    in_.consume(have);
    arrived(start, have);
    uint64_t remaining = n - have;
    while (remaining > 0) {
      const size_t most = whole ? kHotStep : std::max(kPayloadStep, out.size());
      const size_t step = static_cast<size_t>(std::min<uint64_t>(remaining, most));
      size_t old = out.size();
      out.resize(old + step);
      // Every receive counts as a sign of life: a large step on a slow link takes long.
      auto eachReceive = transferAllNoting([this] { lastReceived_ = std::chrono::steady_clock::now(); });
      auto [ec, got] =
          co_await asio::async_read(stream_, asio::buffer(out.data() + old, step), eachReceive, kTuple);
      if (ec) co_return ec;
      arrived(old, step);
      remaining -= step;
    }
    co_return error_code{};
  }

  // Clients mask every frame with a fresh key; servers send theirs as they are.
  std::optional<uint32_t> nextKey() const {
    if (role_ == wsframe::Role::server) return std::nullopt;
    return nextMaskKey();
  }

  // Writes `buffers` whole, noting the send for liveness checks.
  template <class Buffers>
  asio::awaitable<error_code> send(const Buffers& buffers) {
    stalledSince_ = std::chrono::steady_clock::now();
    ++sends_;
    auto [ec, written] = co_await asio::async_write(stream_, buffers, kTuple);
    stalledSince_.reset();
    co_return ec;
  }

  // One frame, whole, masked chunk by chunk. The caller holds writeMu_.
  asio::awaitable<error_code> writeFrame(uint8_t opcode, std::string_view payload) {
    const std::optional<uint32_t> key = nextKey();
    if (!key) {
      // Unmasked: the header and the payload leave as they are, in one gather write.
      char header[wsframe::maxHeaderSize];
      const size_t headerSize = wsframe::writeHeader(header, opcode, payload.size(), std::nullopt);
      const std::array<asio::const_buffer, 2> frame{asio::buffer(header, headerSize), asio::buffer(payload)};
      co_return co_await send(frame);
    }
    const size_t chunk = std::min(payload.size(), kMaskChunk);
    auto buffer = std::make_unique_for_overwrite<char[]>(wsframe::maxHeaderSize + chunk);
    size_t headerSize = wsframe::writeHeader(buffer.get(), opcode, payload.size(), key);
    size_t offset = 0;
    do {
      size_t n = std::min(payload.size() - offset, kMaskChunk);
      char* start = offset == 0 ? buffer.get() + headerSize : buffer.get();
      wsframe::applyMask(start, payload.data() + offset, n, *key, offset);
      size_t total = (offset == 0 ? headerSize : 0) + n;
      if (error_code ec = co_await send(asio::buffer(buffer.get(), total)); ec) co_return ec;
      offset += n;
    } while (offset < payload.size());
    co_return error_code{};
  }

  // Frames a whole (small) message at the end of the batch buffer.
  void appendFrame(uint8_t opcode, std::string_view payload) {
    const size_t most = wsframe::maxHeaderSize + payload.size();
    if (batchSize_ + most > batchCapacity_) {
      // Grown without zero-filling: every byte is written before it is sent.
      size_t capacity = std::max({2 * batchCapacity_, batchSize_ + most, size_t{64 * 1024}});
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (batchSize_) std::memcpy(grown.get(), batch_.get(), batchSize_);
      batch_ = std::move(grown);
      batchCapacity_ = capacity;
    }
    const std::optional<uint32_t> key = nextKey();
    char* at = batch_.get() + batchSize_;
    size_t headerSize = wsframe::writeHeader(at, opcode, payload.size(), key);
    if (key)
      wsframe::applyMask(at + headerSize, payload.data(), payload.size(), *key, 0);
    else
      std::memcpy(at + headerSize, payload.data(), payload.size());
    batchSize_ += headerSize + payload.size();
  }

  // Sends the batch buffer, noting each step of progress for liveness checks. The
  // caller holds writeMu_.
  asio::awaitable<error_code> sendBatch() {
    size_t offset = 0;
    error_code ec;
    while (offset < batchSize_ && !ec) {
      stalledSince_ = std::chrono::steady_clock::now();
      ++sends_;
      auto [failed, n] =
          co_await stream_.async_write_some(asio::buffer(batch_.get() + offset, batchSize_ - offset), kTuple);
      ec = failed;
      offset += n;
    }
    stalledSince_.reset();
    batchSize_ = 0;
    // One unusually large batch does not pin its buffer for the connection's whole life.
    if (batchCapacity_ > 2 * kBatchSend) {
      batch_.reset();
      batchCapacity_ = 0;
    }
    co_return ec;
  }

  // A close frame: it waits for the frame before it at most kControlAnswerLimit, and
  // is dropped when that passes.
  asio::awaitable<void> writeClose(std::string payload) {
    asio::steady_timer timer(executor_, kControlAnswerLimit);
    auto locking = writeMu_.lock() || timer.async_wait(asio::use_awaitable);
    auto locked = co_await std::move(locking);
    if (locked.index() != 0) co_return;
    auto guard = std::get<0>(std::move(locked));
    auto writing = writeControlNow(wsframe::close, payload);
    co_await std::move(writing);
  }

  // Under writeMu_: the frame, within kControlAnswerLimit. A frame cut off half-way
  // ends the connection.
  asio::awaitable<void> writeControlNow(uint8_t opcode, std::string_view payload) {
    if (closeSent_ && opcode != wsframe::close) co_return;
    asio::steady_timer timer(executor_, kControlAnswerLimit);
    auto writing = writeFrame(opcode, payload) || timer.async_wait(asio::use_awaitable);
    auto written = co_await std::move(writing);
    if (written.index() != 0 || std::get<0>(written)) closeSocket();
  }

  // A pong waits for the write before it however long that takes (a write that stalls
  // ends the connection by the liveness check), so a peer that pings during a long
  // write still gets its answer. Pings that come meanwhile get one pong, for the latest.
  void answerPing(std::string payload) {
    pendingPong_ = std::move(payload);
    if (pongQueued_) return;
    pongQueued_ = true;
    asio::co_spawn(
        executor_,
        [self = this->shared_from_this()]() -> asio::awaitable<void> {
          auto guard = co_await self->writeMu_.lock();
          self->pongQueued_ = false;
          const std::string payload = std::move(self->pendingPong_);  // a later ping may replace it
          auto answer = self->writeControlNow(wsframe::pong, payload);
          co_await std::move(answer);
        },
        asio::detached);
  }

  // Sends our close frame (unless one went out already), then ends the connection.
  asio::awaitable<void> sendCloseAndEnd(std::string payload) {
    if (!closeSent_) {
      closeSent_ = true;
      auto answer = writeClose(std::move(payload));
      co_await std::move(answer);
    }
    // Closing with unread input would reset the connection, and the reset can destroy
    // the close frame before the peer reads it: half-close, drain briefly, then close.
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(executor_, kControlAnswerLimit);
    auto sink = std::make_unique_for_overwrite<char[]>(kDrainBuffer);
    while (socket().is_open()) {
      auto draining = socket().async_read_some(asio::buffer(sink.get(), kDrainBuffer), kTuple) ||
                      timer.async_wait(asio::use_awaitable);
      auto drained = co_await std::move(draining);
      if (drained.index() != 0 || std::get<0>(std::get<0>(drained))) break;
    }
    closeSocket();
  }

  asio::awaitable<WSReadResult> closeReceived(std::string_view payload) {
    auto frame = wsframe::parseClosePayload(payload);
    if (!frame) co_return co_await fail(1002, frame.error().message);
    // The answer carries the same code and no reason; none at all when the peer gave none.
    auto ending = sendCloseAndEnd(wsframe::closePayload(frame->code));
    co_await std::move(ending);
    WSReadResult r;
    r.kind = WSReadResult::Kind::closed;
    r.closeCode = frame->code;
    r.closeReason = std::move(frame->reason);
    r.error = Error(fmt::format("websocket: close {} {}", r.closeCode, r.closeReason));
    co_return r;
  }

  // Fails the connection: a close frame with `code` and `reason`, then the end.
  asio::awaitable<WSReadResult> fail(int code, std::string reason, std::string text = {}) {
    if (text.empty()) text = reason;
    auto ending = sendCloseAndEnd(wsframe::closePayload(code, reason.substr(0, wsframe::maxControlPayload - 2)));
    co_await std::move(ending);
    WSReadResult r;
    r.kind = WSReadResult::Kind::failed;
    r.error = Error("websocket: " + text);
    co_return r;
  }

  static WSReadResult transportFailure(const error_code& ec) {
    WSReadResult r;
    r.kind = WSReadResult::Kind::failed;
    r.error = Error("websocket: " + ec.message(), ec);
    return r;
  }

  Stream stream_;
  asio::any_io_executor executor_;
  beast::flat_buffer in_;  // received bytes not yet parsed
  uint64_t readLimit_;
  const wsframe::Role role_;
  AsyncMutex writeMu_;
  bool closeSent_ = false;
  bool pongQueued_ = false;
  std::string pendingPong_;
  std::unique_ptr<char[]> batch_;  // frames of writeBatch not yet sent
  size_t batchSize_ = 0;
  size_t batchCapacity_ = 0;
  std::chrono::steady_clock::time_point lastReceived_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> stalledSince_;  // last progress of a send in flight
  uint64_t sends_ = 0;
};

struct Target {
  bool secure = false;
  std::string host;       // without brackets
  std::string port;
  std::string hostPort;   // as the Host header names it
  std::string requestTarget;
};

Result<Target> parseTarget(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return parsed.error();
  const URL& u = parsed.value();
  if ((u.scheme != "ws" && u.scheme != "wss") || u.hasUserinfo || !u.hasAuthority || u.host.empty())
    return Error("malformed ws or wss URL");
  Target t;
  t.secure = u.scheme == "wss";
  t.host = u.host;
  t.port = u.port.empty() ? (t.secure ? "443" : "80") : u.port;
  t.hostPort = u.hostPort;
  t.requestTarget = u.requestTarget();
  return t;
}

// The dial failure in this client's words.
Error describeDialFailure(const DialFailure& failed) {
  switch (failed.step) {
    case DialStep::lookup:
    case DialStep::connect:
      return netError(failed.context, failed.ec);
    case DialStep::tunnel:
      if (failed.proxyStatus != 0)
        return Error(fmt::format("proxy refused the tunnel: {} {}", failed.proxyStatus, failed.proxyReason));
      if (failed.proxySentEarly) return Error("proxy connect: proxy sent data before the tunnel was used");
      return netError("proxy connect", failed.ec);
    case DialStep::tls:
      if (failed.ec) return netError("tls handshake", failed.ec);
      return *failed.tls;
  }
  return Error("dial failed");
}

// Beast holds a header field in at most 64 KiB and throws beyond that, from inside
// the handshake; such a field is refused up front as a dial error instead.
bool hasOversizedField(const Target& target, const WSDialOptions& options) {
  constexpr size_t kMaxField = 65'533;
  size_t protocols = 0;
  for (const auto& p : options.subprotocols) protocols += p.size() + 2;
  if (target.hostPort.size() > kMaxField || protocols > kMaxField) return true;
  for (const auto& [name, value] : options.headers)
    if (name.size() > kMaxField || value.size() > kMaxField) return true;
  return false;
}

// A handshake has no body: such a field from the caller would make the request
// writer put bytes after the head, where the target reads the first frame.
bool isBodyFraming(std::string_view name) {
  return equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "transfer-encoding") ||
         equalsIgnoreCase(name, "trailer");
}

// The opening handshake. Bytes the server sent after its answer stay in the buffer
// handed to the connection: they are its first frames.
template <class Stream>
asio::awaitable<WSDialResult> upgrade(Stream stream, const Target& target, const WSDialOptions& options) {
  std::string hostHeader = target.hostPort;
  for (const auto& [name, value] : options.headers)
    if (equalsIgnoreCase(name, "host")) hostHeader = value;
  std::string protocols;
  for (const auto& p : options.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);

  http::request<http::empty_body> request{http::verb::get, target.requestTarget, 11};
  request.set(http::field::host, hostHeader);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, std::string_view(key.data(), key.size()));
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::user_agent, "corvane");
  for (const auto& [name, value] : options.headers)
    if (!equalsIgnoreCase(name, "host") && !isBodyFraming(name)) request.set(name, value);
  if (!protocols.empty()) request.set(http::field::sec_websocket_protocol, protocols);

  error_code ec;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return WSDialFailure{Error("websocket: " + ec.message(), ec)};
  beast::flat_buffer received;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer's body, if any, is not wanted
  co_await http::async_read_header(stream, received, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return WSDialFailure{Error("websocket: " + ec.message(), ec)};

  const auto& response = parser.get();
  if (response.result_int() != 101) {
    ec = websocket::error::upgrade_declined;
    WSDialFailure failure{Error("websocket: " + ec.message(), ec)};
    failure.status = response.result_int();
    failure.statusText = fmt::format("{} {}", response.result_int(), std::string(response.reason()));
    co_return failure;
  }
  if (response.version() != 11) {
    ec = websocket::error::bad_http_version;
  } else if (auto it = response.find(http::field::connection); it == response.end()) {
    ec = websocket::error::no_connection;
  } else if (!http::token_list{it->value()}.exists("upgrade")) {
    ec = websocket::error::no_connection_upgrade;
  } else if (auto up = response.find(http::field::upgrade); up == response.end()) {
    ec = websocket::error::no_upgrade;
  } else if (!http::token_list{up->value()}.exists("websocket")) {
    ec = websocket::error::no_upgrade_websocket;
  } else if (auto accept = response.find(http::field::sec_websocket_accept); accept == response.end()) {
    ec = websocket::error::no_sec_accept;
  } else {
    websocket::detail::sec_ws_accept_type expected;
    websocket::detail::make_sec_ws_accept(expected, std::string_view(key.data(), key.size()));
    if (std::string_view(expected.data(), expected.size()) != accept->value()) ec = websocket::error::bad_sec_accept;
  }
  if (ec) {
    WSDialFailure failure{Error("websocket: bad handshake", ec)};  // the cause stays in `ec`
    failure.status = 101;
    failure.statusText = fmt::format("101 {}", std::string(response.reason()));
    co_return failure;
  }

  // The handshake limit is over: the connection itself has no deadline.
  beast::get_lowest_layer(stream).expires_never();
  std::shared_ptr<WSConnection> conn =
      std::make_shared<Connection<Stream>>(std::move(stream), std::move(received), options.readLimit, wsframe::Role::client);
  WSDialResult result(std::move(conn));
  co_return result;
}

struct UpgradeRefusal {
  http::status status;
  std::string reason;
};

// Why `request` is not a WebSocket upgrade this server takes, if it is not.
std::optional<UpgradeRefusal> upgradeRefusal(const UpgradeRequest& request) {
  auto has = [&](http::field field, std::string_view token) {
    auto it = request.find(field);
    return it != request.end() && http::token_list{it->value()}.exists(token);
  };
  auto bad = [](std::string reason) { return UpgradeRefusal{http::status::bad_request, std::move(reason)}; };
  if (request.method() != http::verb::get || request.version() != 11) return bad("an upgrade is a GET over HTTP/1.1");
  if (!has(http::field::connection, "upgrade") || !has(http::field::upgrade, "websocket"))
    return bad("not a WebSocket upgrade");
  auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end() || key->value().empty() || key->value().size() > websocket::detail::sec_ws_key_type::static_capacity)
    return bad("bad Sec-WebSocket-Key");
  if (request[http::field::sec_websocket_version] != "13")
    return UpgradeRefusal{http::status::upgrade_required, "unsupported Sec-WebSocket-Version"};
  return std::nullopt;
}

template <class Stream>
asio::awaitable<Result<std::shared_ptr<WSConnection>>> acceptUpgrade(Stream stream, beast::flat_buffer received,
                                                                     const UpgradeRequest& request,
                                                                     WSAcceptOptions options) {
  http::response<http::string_body> response;
  response.version(11);
  if (!options.serverName.empty()) response.set(http::field::server, options.serverName);
  const std::optional<UpgradeRefusal> refusal = upgradeRefusal(request);
  if (refusal) {
    response.result(refusal->status);
    if (refusal->status == http::status::upgrade_required) response.set(http::field::sec_websocket_version, "13");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = refusal->reason + "\n";
    response.prepare_payload();
  } else {
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
    response.result(http::status::switching_protocols);
    response.set(http::field::upgrade, "websocket");
    response.set(http::field::connection, "Upgrade");
    response.set(http::field::sec_websocket_accept, std::string_view(accept.data(), accept.size()));
  }
  auto [ec, n] = co_await http::async_write(stream, response, kTuple);
  if (refusal) co_return Error("websocket: " + refusal->reason);
  if (ec) co_return netError("websocket: upgrade", ec);
  // The handshake's limit is over: the connection itself has no deadline.
  beast::get_lowest_layer(stream).expires_never();
  std::shared_ptr<WSConnection> conn = std::make_shared<Connection<Stream>>(
      std::move(stream), std::move(received), options.readLimit, wsframe::Role::server);
  co_return Result<std::shared_ptr<WSConnection>>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WSConnection>>> acceptWebSocket(beast::tcp_stream stream,
                                                                       beast::flat_buffer received,
                                                                       const UpgradeRequest& request,
                                                                       WSAcceptOptions options) {
  return acceptUpgrade(std::move(stream), std::move(received), request, std::move(options));
}

asio::awaitable<Result<std::shared_ptr<WSConnection>>> acceptWebSocket(TLSStream stream, beast::flat_buffer received,
                                                                       const UpgradeRequest& request,
                                                                       WSAcceptOptions options) {
  return acceptUpgrade(std::move(stream), std::move(received), request, std::move(options));
}

asio::awaitable<WSDialResult> dialWebSocket(asio::any_io_executor executor, WSDialOptions options) {
  auto target = parseTarget(options.url);
  if (!target) co_return WSDialFailure{target.error()};
  if (hasOversizedField(target.value(), options)) co_return WSDialFailure{Error("websocket: header field too large")};
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;

  std::optional<ProxyEndpoint> proxy;
  if (options.useEnvironmentProxy) {
    auto chosen = proxyFor(target->secure ? "wss" : "ws", target->host, target->port, processEnvironment());
    if (!chosen) co_return WSDialFailure{chosen.error()};
    proxy = std::move(chosen).value();
  }
  std::shared_ptr<NameResolver> resolver = options.resolver;
  if (!resolver) resolver = systemResolver(executor);
  DialTarget dialTarget{.host = target->host,
                        .port = target->port,
                        .proxy = proxy ? &*proxy : nullptr,
                        .tls = target->secure,
                        .skipVerify = options.skipVerify,
                        .deadline = deadline,
                        .life = ConnectionLife::unlimited};
  beast::tcp_stream stream(executor);
  std::unique_ptr<TLSStream> tls;
  auto dialing = dial(*resolver, stream, tls, dialTarget);
  if (std::optional<DialFailure> failed = co_await std::move(dialing))
    co_return WSDialFailure{describeDialFailure(*failed)};
  if (!tls) co_return co_await upgrade(std::move(stream), target.value(), options);
  co_return co_await upgrade(std::move(*tls), target.value(), options);
}

}  // namespace corvane::net
