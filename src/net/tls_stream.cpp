#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <new>
#include <stdexcept>

namespace corvane::net {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kRecordBytes = 16 * 1024;  // the largest TLS record's plaintext

// The BIO beneath the session: OpenSSL reads ciphertext straight from the engine's
// receive buffer and appends what it writes to the engine's outbox. It never blocks
// and never reports the end of input; the engine maps that itself, as Asio does.
int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* engine = static_cast<TLSEngine*>(BIO_get_data(bio));
  engine->outbox().append(data, size);
  *written = size;
  return 1;
}

int bioRead(BIO* bio, char* out, size_t size, size_t* readBytes) {
  auto* engine = static_cast<TLSEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *readBytes = engine->takeInput(out, size);
  if (*readBytes == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  return 1;
}

long bioControl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<TLSEngine*>(BIO_get_data(bio))->inputPending());
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane tls buffers");
    if (!m) throw std::bad_alloc();
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Empties the thread's error queue before a call whose result SSL_get_error reads.
// ERR_clear_error walks every slot of the queue even when it is empty, which cost
// a tenth of a small request's TLS work; a peek finds the usual empty queue cheaply.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TLSEngine::TLSEngine(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
  if (!ssl_) throw std::runtime_error("tls: cannot create a session");
  BIO* bio = BIO_new(bioMethod());
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
  // Renegotiation would let a write need input (a second reader on the socket).
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TLSEngine::~TLSEngine() { SSL_free(ssl_); }

asio::mutable_buffer TLSEngine::inputSpace() {
  if (!input_) input_.reset(new char[kReceiveBytes]);
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inBegin_ > 0) {
    // OpenSSL takes a partial record into its own buffer, so what is left here is
    // normally nothing; keep it in front of the next receive all the same.
    std::memmove(input_.get(), input_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  return asio::mutable_buffer(input_.get() + inEnd_, kReceiveBytes - inEnd_);
}

std::size_t TLSEngine::takeInput(char* out, std::size_t size) {
  std::size_t n = std::min(size, inEnd_ - inBegin_);
  if (n == 0) return 0;  // input_ may not exist yet: nothing was received
  std::memcpy(out, input_.get() + inBegin_, n);
  inBegin_ += n;
  return n;
}

error_code TLSEngine::endOfInput() {
  ended_ = true;
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

// Maps a failed call as Asio's engine does. Wanting input after the end of the
// connection is the truncation Asio reports.
TLSEngine::Want TLSEngine::fail(int result, error_code& ec) {
  int err = SSL_get_error(ssl_, result);
  unsigned long queued = ERR_get_error();
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (ended_) ec = endOfInput();
      return ended_ ? Want::nothing : Want::input;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Want::nothing;
    case SSL_ERROR_SSL:
      ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      break;
    case SSL_ERROR_SYSCALL:
      ec = queued ? error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                  : error_code(asio::ssl::error::unspecified_system_error);
      break;
    default:
      ec = asio::ssl::error::unexpected_result;
      break;
  }
  failed_ = ec;
  return Want::nothing;
}

TLSEngine::Want TLSEngine::handshake(bool server, error_code& ec) {
  if (failed_) return ec = failed_, Want::nothing;
  if (!SSL_is_init_finished(ssl_) && SSL_in_before(ssl_)) {
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  clearErrors();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Want::nothing;
  return fail(r, ec);
}

TLSEngine::Want TLSEngine::read(void* data, std::size_t size, std::size_t& n, error_code& ec) {
  n = 0;
  if (failed_) return ec = failed_, Want::nothing;
  clearErrors();  // a success leaves the queue as it was: once per step is enough
  while (n < size) {
    // Once some was given, stop when neither the socket's bytes nor OpenSSL hold
    // more: the call would only fail for want of input.
    if (n > 0 && inputPending() == 0 && !SSL_has_pending(ssl_)) break;
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_, static_cast<char*>(data) + n, size - n, &got);
    if (r == 1) {
      n += got;
      continue;
    }
    if (n > 0) {
      // Give what was decrypted; an error shows on the next read, which fails the
      // same way (the session keeps a fatal state, close_notify stays received).
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) fail(r, failed_);
      clearErrors();
      return Want::nothing;
    }
    return fail(r, ec);
  }
  return Want::nothing;
}

bool TLSEngine::encrypt(const char* data, std::size_t size, error_code& ec) {
  clearErrors();
  std::size_t written = 0;
  // The BIO takes everything, so the whole buffer is written or the session failed.
  int r = SSL_write_ex(ssl_, data, size, &written);
  if (r == 1 && written == size) return true;
  fail(r, ec);
  if (!ec) ec = failed_ = asio::ssl::error::unexpected_result;
  return false;
}

std::size_t TLSEngine::write(const asio::const_buffer* buffers, std::size_t count, error_code& ec) {
  if (failed_) return ec = failed_, 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buffers[i].size();
  total = std::min(total, kMaxWriteBytes);
  outbox_.reserve(outbox_.size() + total + total / 64 + 256);  // records add about 22 bytes each

  std::size_t taken = 0;
  staging_.clear();
  for (std::size_t i = 0; i < count && taken < total; ++i) {
    const char* p = static_cast<const char*>(buffers[i].data());
    std::size_t left = std::min(buffers[i].size(), total - taken);
    bool more = i + 1 < count && taken + left < total;
    while (left > 0) {
      std::size_t take;
      if (!staging_.empty() || (left < kRecordBytes && more)) {
        // A small piece (a frame header, say) waits to share a record with what follows.
        take = std::min(left, kRecordBytes - staging_.size());
        staging_.append(p, take);
        if (staging_.size() == kRecordBytes) {
          if (!encrypt(staging_.data(), staging_.size(), ec)) return 0;
          staging_.clear();
        }
      } else {
        take = left;
        if (!encrypt(p, take, ec)) return 0;
      }
      p += take;
      left -= take;
      taken += take;
    }
  }
  if (!staging_.empty() && !encrypt(staging_.data(), staging_.size(), ec)) return 0;
  return taken;
}

TLSEngine::Want TLSEngine::shutdown(error_code& ec) {
  if (failed_) return ec = failed_, Want::nothing;
  clearErrors();
  int r = SSL_shutdown(ssl_);
  if (r == 0) {
    // close_notify is queued; the second call waits for the peer's.
    clearErrors();
    r = SSL_shutdown(ssl_);
  }
  if (r == 1) return Want::nothing;
  return fail(r, ec);
}

TLSStream::TLSStream(next_layer_type next, asio::ssl::context& ctx)
    : next_(std::move(next)),
      engine_(std::make_unique<TLSEngine>(ctx.native_handle())),
      sendDone_(std::make_unique<asio::steady_timer>(next_.get_executor())) {
  sendDone_->expires_at(asio::steady_timer::time_point::max());
}

TLSStream::~TLSStream() = default;

bool TLSStream::idleInputIsHarmless() {
  const int fd = next_.socket().native_handle();
  for (;;) {
    asio::mutable_buffer space = engine_->inputSpace();
    if (space.size() == 0) return false;  // far more than a ticket
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      engine_->received(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    break;
  }
  if (SSL_get_shutdown(engine_->handle()) & SSL_RECEIVED_SHUTDOWN) return false;
  if (engine_->inputPending() == 0 && !SSL_has_pending(engine_->handle())) return true;
  char byte;
  std::size_t got = 0;
  error_code ec;
  TLSEngine::Want want = engine_->read(&byte, 1, got, ec);
  return !ec && got == 0 && want == TLSEngine::Want::input;
}

void teardown(boost::beast::role_type, TLSStream& stream, error_code& ec) {
  stream.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close();
}

}  // namespace corvane::net
