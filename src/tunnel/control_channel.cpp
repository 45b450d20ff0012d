#include "tunnel/control_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "metrics/metrics.hpp"
#include "net/ws_client.hpp"

namespace corvane::tunnel {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Wakes one waiting task; holds one signal, so that a wake-up sent before the
// task waits is not lost.
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

constexpr std::string_view kNotAvailable = "connection is not available";

}  // namespace

struct ControlChannel::State {
  struct Item {
    std::string payload;
    bool ping = false;
  };
  struct Waiter {
    std::string line;
    std::shared_ptr<Signal> admitted;
  };

  mutable std::mutex mu;  // short sections only, never across I/O
  std::vector<Item> queue;
  size_t queuedBytes = 0;  // queued and in the batch being written
  std::deque<Waiter> waiting;
  bool writerRunning = false;
  bool closed = false;
  std::optional<Error> reason;
  uint64_t batches = 0;
  std::chrono::steady_clock::time_point pingWritten{};

  // Under mu; true when no writer runs: the caller then starts one after unlocking.
  bool push(Item item) {
    queuedBytes += item.payload.size();
    queue.push_back(std::move(item));
    return !std::exchange(writerRunning, true);
  }

  enum class Offer { queued, queuedStartWriter, closed, waiting };
  // Queues `line` when there is room and nobody waits before it; otherwise, given a
  // signal, puts it in line behind the others (else leaves it with the caller).
  Offer offer(std::string& line, size_t limit, std::shared_ptr<Signal> admitted) {
    std::lock_guard lock(mu);
    if (closed) return Offer::closed;
    if (waiting.empty() && (queuedBytes == 0 || queuedBytes + line.size() <= limit))
      return push({std::move(line)}) ? Offer::queuedStartWriter : Offer::queued;
    if (admitted) waiting.push_back({std::move(line), std::move(admitted)});
    return Offer::waiting;
  }
};

ControlChannel::ControlChannel(std::shared_ptr<net::WSConnection> conn, size_t queueLimit)
    : conn_(std::move(conn)), queueLimit_(queueLimit), state_(std::make_unique<State>()) {}

ControlChannel::~ControlChannel() = default;

// On an idle connection the writer starts at once, on the sender's thread: the
// message leaves without a trip through the scheduler, and whatever is queued
// while that write is on its way leaves together in the next one.
void ControlChannel::startWriter() {
  asio::co_spawn(conn_->executor(), writeLoop(shared_from_this()), asio::detached);
}

asio::awaitable<Status> ControlChannel::writeJSON(std::string line) {
  State& s = *state_;
  if (closed()) co_return Error(std::string(kNotAvailable));
  metrics::controlMessageSent(line);
  switch (s.offer(line, queueLimit_, nullptr)) {
    case State::Offer::queuedStartWriter: startWriter(); [[fallthrough]];
    case State::Offer::queued: co_return Status{};
    case State::Offer::closed: co_return Error(std::string(kNotAvailable));
    case State::Offer::waiting: break;
  }
  // Full: wait in line; the writer queues the message once there is room.
  auto admitted = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  switch (s.offer(line, queueLimit_, admitted)) {
    case State::Offer::queuedStartWriter: startWriter(); [[fallthrough]];
    case State::Offer::queued: co_return Status{};
    case State::Offer::closed: co_return Error(std::string(kNotAvailable));
    case State::Offer::waiting: break;
  }
  error_code ec;
  co_await admitted->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(std::string(kNotAvailable));
  co_return Status{};
}

void ControlChannel::ping() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed) return;
  bool start = s.push({{}, true});
  lock.unlock();
  if (start) startWriter();
}

void ControlChannel::end(std::optional<Error> why) {
  State& s = *state_;
  std::deque<State::Waiter> waiting;
  {
    std::lock_guard lock(s.mu);
    if (!s.reason && why) s.reason = std::move(why);
    if (s.closed) return;
    s.closed = true;
    ended_.store(true);
    s.queue.clear();
    s.queuedBytes = 0;
    waiting.swap(s.waiting);
  }
  for (auto& w : waiting) w.admitted->try_send(asio::error::operation_aborted);
}

void ControlChannel::close(std::optional<Error> why) {
  end(std::move(why));
  conn_->closeNow();
}

bool ControlChannel::closed() const { return ended_.load(); }

std::optional<Error> ControlChannel::closeReason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

std::chrono::steady_clock::time_point ControlChannel::lastPingWritten() const {
  std::lock_guard lock(state_->mu);
  return state_->pingWritten;
}

uint64_t ControlChannel::batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

size_t ControlChannel::queuedBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->queuedBytes;
}

asio::awaitable<void> ControlChannel::writeLoop(std::shared_ptr<ControlChannel> self) {
  State& s = *self->state_;
  std::vector<State::Item> batch;
  std::vector<net::WSOutgoing> frames;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.closed) co_return;
      batch.swap(s.queue);
      // The next message queued starts a new writer.
      if (batch.empty()) {
        s.writerRunning = false;
        co_return;
      }
    }

    size_t bytes = 0;
    bool pinging = false;
    frames.clear();
    for (const auto& item : batch) {
      frames.push_back({item.ping ? net::WSOpcode::ping : net::WSOpcode::text, item.payload});
      bytes += item.payload.size();
      pinging = pinging || item.ping;
    }
    Status written = co_await self->conn_->writeBatch(frames);
    frames.clear();
    batch.clear();
    if (!written) {
      self->close(wrap("write ws failed", written.error()));
      co_return;
    }

    std::vector<std::shared_ptr<Signal>> admitted;
    {
      std::lock_guard lock(s.mu);
      ++s.batches;
      if (pinging) s.pingWritten = std::chrono::steady_clock::now();
      if (s.closed) co_return;
      s.queuedBytes -= bytes;
      while (!s.waiting.empty() && (s.queuedBytes == 0 || s.queuedBytes + s.waiting.front().line.size() <= self->queueLimit_)) {
        State::Waiter w = std::move(s.waiting.front());
        s.waiting.pop_front();
        s.queuedBytes += w.line.size();
        s.queue.push_back({std::move(w.line)});
        admitted.push_back(std::move(w.admitted));
      }
    }
    for (auto& signal : admitted) signal->try_send(error_code{});
  }
}

}  // namespace corvane::tunnel
