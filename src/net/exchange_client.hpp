// The HTTPClient face of one exchange (HTTP/1.1 or HTTP/2). The exchange lives in
// a shared_ptr so that work it has posted may outlive the client; every call to
// it runs on the exchange's own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "net/http_client.hpp"

namespace corvane::net {

template <class Exchange>
class ExchangeClient final : public HTTPClient {
 public:
  explicit ExchangeClient(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~ExchangeClient() override {
    // An exchange with a connection of its own to wind down (HTTP/2) is told so.
    if constexpr (requires(Exchange& e) { e.shutdown(); })
      boost::asio::post(exchange_->executor(), [ex = exchange_] { ex->shutdown(); });
  }

  boost::asio::awaitable<Result<ResponseHead>> send(Request request) override {
    co_return co_await onExchange(exchange_->send(std::move(request)));
  }
  boost::asio::awaitable<Result<size_t>> readSome(std::span<char> into) override {
    co_return co_await onExchange(exchange_->readSome(into));
  }
  const Headers& trailers() const override { return exchange_->trailers(); }
  void cancel() override {
    boost::asio::post(exchange_->executor(), [weak = std::weak_ptr<Exchange>(exchange_)] {
      if (auto ex = weak.lock()) ex->cancelNow();
    });
  }

 protected:
  boost::asio::awaitable<std::optional<Result<size_t>>> appendSome(std::string& out, size_t room) override {
    if constexpr (requires(Exchange& e) { e.appendSome(out, room); }) {
      if (exchange_->canAppend()) co_return co_await onExchange(exchange_->appendSome(out, room));
    }
    co_return std::nullopt;
  }

 private:
  // An exchange on a shared connection runs on that connection's executor.
  template <class T>
  boost::asio::awaitable<T> onExchange(boost::asio::awaitable<T> op) {
    auto here = co_await boost::asio::this_coro::executor;
    if (here == exchange_->executor()) co_return co_await std::move(op);
    // co_spawn wants a result it can default-construct.
    auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    std::optional<T> result =
        co_await boost::asio::co_spawn(exchange_->executor(), boxed(std::move(op)), boost::asio::use_awaitable);
    co_return std::move(*result);
  }

  std::shared_ptr<Exchange> exchange_;
};

}  // namespace corvane::net
