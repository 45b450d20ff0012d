#include "net/async_pipe.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace corvane::net {
namespace {

// Wakes one waiting writer; try_send is safe from any thread.
using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void wakeUp(const std::shared_ptr<Wakeup>& w) {
  if (w) w->try_send(boost::system::error_code{});
}

}  // namespace

struct AsyncPipe::State {
  std::mutex mu;
  bool readClosed = false;
  bool writeClosed = false;
  bool slotTaken = false;                     // a write owns the pipe
  std::deque<std::shared_ptr<Wakeup>> queue;  // writes waiting for the slot, in order
  std::shared_ptr<Wakeup> active;             // the owning write, waiting for its bytes to be taken
  const char* data = nullptr;                 // the owning write's bytes not yet taken
  size_t remaining = 0;
  std::function<void()> wake;  // the reader's wish to hear of data or the end
  std::optional<Error> readClosedWhy;

  bool closed() const { return readClosed || writeClosed; }
  Error closedError() const {
    return readClosedWhy ? *readClosedWhy : Error(std::string(AsyncPipe::kClosedPipe));
  }

  // Under mu: fails the owning and every queued write.
  void failWriters(std::vector<std::shared_ptr<Wakeup>>& out) {
    if (active) out.push_back(active);
    out.insert(out.end(), queue.begin(), queue.end());
    queue.clear();
  }
};

std::shared_ptr<AsyncPipe> AsyncPipe::create() { return std::shared_ptr<AsyncPipe>(new AsyncPipe()); }

AsyncPipe::AsyncPipe() : s_(std::make_unique<State>()) {}
AsyncPipe::~AsyncPipe() = default;

boost::asio::awaitable<Status> AsyncPipe::write(std::string_view bytes) {
  auto self = shared_from_this();  // a close may come while we wait
  auto executor = co_await boost::asio::this_coro::executor;
  auto wakeup = std::make_shared<Wakeup>(executor, 1);

  bool mustQueue = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed()) co_return s_->closedError();
    mustQueue = s_->slotTaken;
    if (mustQueue) {
      s_->queue.push_back(wakeup);
    } else {
      s_->slotTaken = true;
    }
  }
  if (mustQueue) {
    co_await wakeup->async_receive(boost::asio::use_awaitable);  // the slot was handed to us, or a close
  }

  std::function<void()> wake;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed()) co_return s_->closedError();
    if (bytes.empty()) {
      // Nothing to hand over; pass the slot on at once.
      if (!s_->queue.empty()) {
        wakeUp(s_->queue.front());
        s_->queue.pop_front();
      } else {
        s_->slotTaken = false;
      }
      co_return Status::success();
    }
    s_->active = wakeup;
    s_->data = bytes.data();
    s_->remaining = bytes.size();
    wake = std::move(s_->wake);
    s_->wake = nullptr;
  }
  if (wake) wake();

  co_await wakeup->async_receive(boost::asio::use_awaitable);  // all taken, or a close

  std::lock_guard lock(s_->mu);
  bool complete = s_->remaining == 0;
  s_->active.reset();
  s_->data = nullptr;
  s_->remaining = 0;
  if (s_->closed()) co_return complete ? Status::success() : Status(s_->closedError());
  if (!s_->queue.empty()) {
    wakeUp(s_->queue.front());  // the slot goes to the next write in line
    s_->queue.pop_front();
  } else {
    s_->slotTaken = false;
  }
  co_return Status::success();
}

void AsyncPipe::closeWrite() {
  std::vector<std::shared_ptr<Wakeup>> writers;
  std::function<void()> wake;
  {
    std::lock_guard lock(s_->mu);
    if (s_->writeClosed) return;
    s_->writeClosed = true;
    s_->failWriters(writers);
    wake = std::move(s_->wake);
    s_->wake = nullptr;
  }
  for (auto& w : writers) wakeUp(w);
  if (wake) wake();
}

void AsyncPipe::closeRead(std::optional<Error> why) {
  std::vector<std::shared_ptr<Wakeup>> writers;
  {
    std::lock_guard lock(s_->mu);
    if (s_->readClosed) return;
    s_->readClosed = true;
    // A pipe already closed for writing keeps failing with the usual text.
    if (!s_->writeClosed) s_->readClosedWhy = std::move(why);
    s_->failWriters(writers);
    s_->wake = nullptr;
  }
  for (auto& w : writers) wakeUp(w);
}

AsyncPipe::ReadResult AsyncPipe::tryRead(std::span<char> into) {
  std::shared_ptr<Wakeup> done;
  ReadResult result;
  {
    std::lock_guard lock(s_->mu);
    if (s_->data && s_->remaining > 0 && !s_->closed()) {
      size_t n = std::min(into.size(), s_->remaining);
      std::copy_n(s_->data, n, into.data());
      s_->data += n;
      s_->remaining -= n;
      result.n = n;
      if (s_->remaining == 0) {
        s_->data = nullptr;
        done = s_->active;
      }
    } else if (s_->closed()) {
      result.eof = true;
    }
  }
  wakeUp(done);
  return result;
}

void AsyncPipe::notifyWhenReadable(std::function<void()> wake) {
  {
    std::lock_guard lock(s_->mu);
    bool readable = (s_->data && s_->remaining > 0) || s_->closed();
    if (!readable) {
      s_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

}  // namespace corvane::net
