// One HTTP/2 client connection to a target: the dial (TLS with ALPN h2, or
// cleartext h2c), the H2Session and the loops that drive it, and the routing of
// the session's callbacks to the streams on it. What a stream does with its
// frames is its own handler's business (the exchanges of net/http2_client.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "net/connection_pool.hpp"
#include "net/h2_session.hpp"
#include "net/http2_client.hpp"
#include "net/tcp_dial.hpp"
#include "net/url.hpp"

namespace corvane::net {

class TLSStream;

// A stream on an H2Connection, as the connection sees it: it hears of its frames
// and of the connection's changes, and it describes the connection's opening
// failures in its own words (its phase and time limit).
class H2StreamHandler {
 public:
  virtual void onBeginHeaders(const nghttp2_frame& frame) = 0;
  virtual int onHeader(std::string_view name, std::string_view value) = 0;
  virtual void onFrameRecv(const nghttp2_frame& frame) = 0;
  virtual void onData(std::string_view data) = 0;
  virtual void onStreamClose(uint32_t errorCode) = 0;
  // The connection broke; nothing is lost for a stream that had ended.
  virtual void connectionFailed(const boost::system::error_code& ec,
                                const std::optional<Error>& protocol) = 0;
  // Something changed that the stream may wait for.
  virtual void notifyChange() = 0;

  virtual Error timeoutOr(const boost::system::error_code& ec, std::string_view context) const = 0;
  virtual void setPhase(const char* phase) = 0;
  virtual bool canceled() const = 0;
  // Until something changes or the stream's time limit passes.
  virtual boost::asio::awaitable<void> waitForChange() = 0;

 protected:
  ~H2StreamHandler() = default;
};

// One connection to a target and the streams on it.
class H2Connection : public std::enable_shared_from_this<H2Connection>,
                     public SharedConnection,
                     private H2Handler {
 public:
  H2Connection(boost::asio::any_io_executor ex, const HTTP2Options& opts, bool shared);
  ~H2Connection() override;

  // Dials, shakes hands (TLS with ALPN h2 unless h2c) and starts the session
  // and its loops. Errors are described by `ex`, whose phase and limit they are.
  boost::asio::awaitable<Status> open(const URL& url, std::shared_ptr<H2StreamHandler> ex,
                                      std::chrono::steady_clock::time_point deadline);
  bool opening() const { return state_ == State::opening; }
  bool shared() const { return shared_; }
  bool usable() const { return state_ == State::open && !goaway_ && !brokenByPeer_; }
  // Above the last stream of the peer's GOAWAY: the peer never processed the stream,
  // so its request may go again on another connection.
  bool unprocessed(int32_t streamID) const { return goawayLastStreamID_ && streamID > *goawayLastStreamID_; }
  // Why opening failed at the target's end; not set when the opener gave up (its
  // cancellation or its own time limit), which says nothing to anyone else.
  const std::optional<Error>& openFailure() const { return openFailure_; }
  // `ex` is woken at the connection's next change of state.
  void watch(const std::shared_ptr<H2StreamHandler>& ex) { watchers_.push_back(ex); }

  // A slot for a stream that waits for the connection to open.
  void reserve() { ++reserved_; }
  void unreserve() { --reserved_; }
  // Sends the request; the exchange then hears of its stream through the callbacks.
  Result<int32_t> submit(const std::shared_ptr<H2StreamHandler>& ex, const H2HeaderList& fields,
                         nghttp2_data_provider* body);
  // The exchange is done with its stream: it is reset when still open, and
  // body bytes it never read are given back to the connection window.
  void release(int32_t streamID, bool streamOpen, size_t unread);
  void consume(int32_t streamID, size_t n);
  void resume(int32_t streamID);
  void wakeWriter() { writerWake_.cancel(); }
  nghttp2_session* session() const { return session_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // ---- SharedConnection
  bool acceptsStream() const override;
  void close() override;

 private:
  enum class State { idle, opening, open, ended };

  bool terminating() const;

  template <class Stream>
  boost::asio::awaitable<void> readLoop(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<void> writeLoop(Stream& stream);
  void failAll(const boost::system::error_code& ec, const std::optional<Error>& protocol);
  void closeSocket();
  void notifyChange();
  void becameIdle();
  std::shared_ptr<H2StreamHandler> find(int32_t id);

  int onBeginHeaders(const nghttp2_frame& frame) override;
  int onHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) override;
  int onFrameRecv(const nghttp2_frame& frame) override;
  int onDataChunk(int32_t streamId, std::string_view data) override;
  int onStreamClose(int32_t streamId, uint32_t errorCode) override;

  boost::asio::any_io_executor executor_;
  HTTP2Options options_;
  const bool shared_;
  std::unique_ptr<NameResolver> resolver_;
  boost::beast::tcp_stream tcp_;
  std::unique_ptr<TLSStream> tls_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer idleTimer_;
  std::vector<std::weak_ptr<H2StreamHandler>> watchers_;
  std::unique_ptr<H2Session> h2_;
  nghttp2_session* session_ = nullptr;  // h2_'s, for the nghttp2 calls
  State state_ = State::idle;
  std::optional<Error> openFailure_;
  bool goaway_ = false;
  std::optional<int32_t> goawayLastStreamID_;
  bool brokenByPeer_ = false;  // a connection error in what the target sent
  bool settingsReceived_ = false;
  bool stopped_ = false;
  size_t reserved_ = 0;
  std::unordered_map<int32_t, std::weak_ptr<H2StreamHandler>> streams_;
};

}  // namespace corvane::net
