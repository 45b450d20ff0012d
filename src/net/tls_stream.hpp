// A TLS stream over a TCP stream that moves ciphertext in bulk: one receive takes up
// to 64 KiB of records off the socket, and one write is encrypted whole and leaves in
// one send. Asio's ssl::stream works one 16 KiB record at a time through a 17 KiB
// memory BIO, which costs a receive, a send and a pass through the scheduler per record.
//
// The usual stream rules hold: one read and one write may be pending at once, all on
// the stream's executor (a strand). Errors are those of Asio's TLS stream
// (asio::error::eof after the peer's close_notify, ssl::error::stream_truncated when
// the connection ended without one, SSL errors in Asio's SSL category), and the TCP
// stream's own errors (its deadline, cancellation) pass through unchanged.
#pragma once

#include <openssl/types.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace corvane::net {

// The OpenSSL session and its ciphertext on both sides, without any I/O.
class TLSEngine {
 public:
  using error_code = boost::system::error_code;
  enum class Want { nothing, input };  // after a step: done, or more ciphertext first

  static constexpr std::size_t kReceiveBytes = 64 * 1024;
  // Plaintext encrypted by one write; the rest is left to the next (a partial write).
  static constexpr std::size_t kMaxWriteBytes = 256 * 1024;

  explicit TLSEngine(SSL_CTX* ctx);
  ~TLSEngine();
  TLSEngine(const TLSEngine&) = delete;
  TLSEngine& operator=(const TLSEngine&) = delete;

  SSL* handle() const { return ssl_; }

  // Steps. Each may leave ciphertext in outbox(), to be sent before anything else.
  Want handshake(bool server, error_code& ec);
  // Decrypts into [data, data + size) what the received ciphertext holds; Want::input
  // only when nothing could be given.
  Want read(void* data, std::size_t size, std::size_t& n, error_code& ec);
  // Encrypts up to kMaxWriteBytes of the buffers (small leading pieces share a record
  // with what follows); returns the bytes taken.
  std::size_t write(const boost::asio::const_buffer* buffers, std::size_t count, error_code& ec);
  Want shutdown(error_code& ec);

  std::string& outbox() { return outbox_; }
  // Room for at least kReceiveBytes of ciphertext, then how much arrived.
  boost::asio::mutable_buffer inputSpace();
  void received(std::size_t n) { inEnd_ += n; }
  // The connection ended: eof when the peer's close_notify came first, else stream_truncated.
  error_code endOfInput();

  // Used by the BIO callbacks.
  std::size_t takeInput(char* out, std::size_t size);
  std::size_t inputPending() const { return inEnd_ - inBegin_; }

  // Ciphertext on its way out, and who sends it (one send at a time).
  std::string sending;
  bool sendBusy = false;
  error_code sendError;

 private:
  bool encrypt(const char* data, std::size_t size, error_code& ec);
  Want fail(int result, error_code& ec);

  SSL* ssl_ = nullptr;
  std::string outbox_;
  std::string staging_;
  std::unique_ptr<char[]> input_;
  std::size_t inBegin_ = 0, inEnd_ = 0;
  bool ended_ = false;
  error_code failed_;  // a fatal error, reported again by every later step
};

class TLSStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  TLSStream(next_layer_type next, boost::asio::ssl::context& ctx);
  TLSStream(TLSStream&&) noexcept = default;
  TLSStream& operator=(TLSStream&&) noexcept = default;
  ~TLSStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  SSL* native_handle() const { return engine_->handle(); }

  // For a connection kept between exchanges, with no operation pending: runs what the
  // socket holds through the session without waiting. True when that was nothing or
  // only handshake messages (session tickets); false at the peer's close_notify or end
  // of stream, on data nobody asked for, or on an error.
  bool idleInputIsHarmless();

  // Completes with error_code.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token);
  // Sends close_notify and waits for the peer's; completes with error_code.
  template <class Token>
  auto async_shutdown(Token&& token);
  // Complete with (error_code, std::size_t).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

 private:
  template <class Step>
  friend class TLSOp;

  next_layer_type next_;
  std::unique_ptr<TLSEngine> engine_;
  // Cancelled whenever a send ends: wakes an operation whose ciphertext another one carries.
  std::unique_ptr<boost::asio::steady_timer> sendDone_;
};

// One operation: runs its step, sends what the step produced, receives when the step
// needs more ciphertext, and steps again.
template <class Step>
class TLSOp {
 public:
  using error_code = boost::system::error_code;

  TLSOp(TLSStream& s, Step step) : s_(&s), step_(std::move(step)) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    TLSEngine& e = *s_->engine_;
    switch (phase_) {
      case Phase::start:
        break;
      case Phase::receiving:
        if (ec == boost::asio::error::eof) ec = e.endOfInput();
        if (ec) return finish(self, ec, 0);
        e.received(n);
        stepped_ = false;
        break;
      case Phase::sending:
        e.sending.clear();
        if (ec) {
          e.sendError = ec;
          e.outbox().clear();
        } else if (!e.outbox().empty()) {
          return send(self);
        }
        e.sendBusy = false;
        s_->sendDone_->cancel();
        break;
      case Phase::waiting:
        // The timer ends each wait as cancelled; only a cancellation of this operation ends it.
        if (self.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none)
          return finish(self, boost::asio::error::operation_aborted, 0);
        break;
      case Phase::posted:
        return deliver(self);
    }
    run(self);
  }

 private:
  enum class Phase { start, receiving, sending, waiting, posted };

  template <class Self>
  void run(Self& self) {
    TLSEngine& e = *s_->engine_;
    if (!stepped_) {
      want_ = step_(e, ec_, bytes_);
      stepped_ = true;
    }
    if (!e.outbox().empty() && !e.sendBusy && !e.sendError) return send(self);
    if (Step::kNeedsSent) {
      // This step's ciphertext must be on the wire before it completes.
      if (e.sendBusy) {
        phase_ = Phase::waiting;
        async_ = true;
        return s_->sendDone_->async_wait(std::move(self));
      }
      if (e.sendError && !ec_) return finish(self, e.sendError, 0);
    }
    if (!ec_ && want_ == TLSEngine::Want::input) {
      phase_ = Phase::receiving;
      async_ = true;
      return s_->next_.async_read_some(e.inputSpace(), std::move(self));
    }
    finish(self, ec_, bytes_);
  }

  template <class Self>
  void send(Self& self) {
    TLSEngine& e = *s_->engine_;
    e.sendBusy = true;
    e.sending.swap(e.outbox());
    phase_ = Phase::sending;
    async_ = true;
    boost::asio::async_write(s_->next_, boost::asio::buffer(e.sending), std::move(self));
  }

  template <class Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    ec_ = ec;
    bytes_ = n;
    if (async_) return deliver(self);
    // Done without waiting for anything: complete through the executor, never inside
    // the initiating call.
    phase_ = Phase::posted;
    boost::asio::post(std::move(self));
  }

  template <class Self>
  void deliver(Self& self) {
    if constexpr (Step::kWithBytes) {
      self.complete(ec_, bytes_);
    } else {
      self.complete(ec_);
    }
  }

  TLSStream* s_;
  Step step_;
  Phase phase_ = Phase::start;
  bool stepped_ = false;
  bool async_ = false;
  TLSEngine::Want want_ = TLSEngine::Want::nothing;
  error_code ec_;
  std::size_t bytes_ = 0;
};

namespace tls_steps {

struct Handshake {
  static constexpr bool kNeedsSent = true;
  static constexpr bool kWithBytes = false;
  bool server;
  TLSEngine::Want operator()(TLSEngine& e, boost::system::error_code& ec, std::size_t&) const {
    return e.handshake(server, ec);
  }
};

struct Shutdown {
  static constexpr bool kNeedsSent = true;
  static constexpr bool kWithBytes = false;
  TLSEngine::Want operator()(TLSEngine& e, boost::system::error_code& ec, std::size_t&) const {
    return e.shutdown(ec);
  }
};

template <class MutableBuffers>
struct Read {
  static constexpr bool kNeedsSent = false;
  static constexpr bool kWithBytes = true;
  MutableBuffers buffers;
  TLSEngine::Want operator()(TLSEngine& e, boost::system::error_code& ec, std::size_t& n) const {
    n = 0;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      std::size_t got = 0;
      auto want = e.read(b.data(), b.size(), got, ec);
      n += got;
      if (got < b.size() || ec) return n > 0 ? TLSEngine::Want::nothing : want;
    }
    return TLSEngine::Want::nothing;
  }
};

template <class ConstBuffers>
struct Write {
  static constexpr bool kNeedsSent = true;
  static constexpr bool kWithBytes = true;
  ConstBuffers buffers;
  TLSEngine::Want operator()(TLSEngine& e, boost::system::error_code& ec, std::size_t& n) const {
    // A partial write is allowed: the first 16 non-empty buffers go now.
    std::array<boost::asio::const_buffer, 16> flat;
    std::size_t count = 0;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end && count < flat.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) flat[count++] = b;
    }
    n = count == 0 ? 0 : e.write(flat.data(), count, ec);
    return TLSEngine::Want::nothing;
  }
};

}  // namespace tls_steps

template <class Token>
auto TLSStream::async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code)>(
      TLSOp<tls_steps::Handshake>(*this, {type == boost::asio::ssl::stream_base::server}), token, next_);
}

template <class Token>
auto TLSStream::async_shutdown(Token&& token) {
  return boost::asio::async_compose<Token, void(error_code)>(TLSOp<tls_steps::Shutdown>(*this, {}), token,
                                                             next_);
}

template <class MutableBuffers, class Token>
auto TLSStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      TLSOp<tls_steps::Read<MutableBuffers>>(*this, {buffers}), token, next_);
}

template <class ConstBuffers, class Token>
auto TLSStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      TLSOp<tls_steps::Write<ConstBuffers>>(*this, {buffers}), token, next_);
}

// WebSocket teardown (found by argument-dependent lookup): close_notify, as over
// Asio's TLS stream.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TLSStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}
// The blocking form is never used here; it closes the connection.
void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& ec);

}  // namespace corvane::net
