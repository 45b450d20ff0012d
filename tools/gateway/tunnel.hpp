// The state every door shares: the options, the connected agent (the latest one
// that authenticated) and the request ids handed out.
//
// The gateway runs on one event-loop thread, so nothing here is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/inbox.hpp"
#include "gateway/options.hpp"

namespace corvane::gateway {

// One authenticated agent's control connection, as the doors see it.
class AgentLink {
 public:
  virtual ~AgentLink() = default;

  // Queues one message after those before it; waits only while the link's write
  // queue is full. Fails with "agent disconnected" once the link has ended.
  virtual boost::asio::awaitable<Status> send(std::string line) = 0;
  // Queues a message without waiting for it (answers and closes nobody waits on).
  virtual void post(std::string line) = 0;

  // Routes the agent's messages about `requestID` into `inbox` until detach. When
  // the link ends, every attached inbox is closed.
  virtual void attach(const std::string& requestID, std::shared_ptr<Inbox> inbox) = 0;
  virtual void detach(const std::string& requestID) = 0;

  virtual bool alive() const = 0;
  // Ends the link: the connection is closed and every attached inbox with it.
  virtual void close(std::string_view why) = 0;
};

class Tunnel {
 public:
  Tunnel(boost::asio::any_io_executor executor, Options options)
      : executor_(std::move(executor)), options_(std::move(options)) {}

  const Options& options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The agent traffic goes to, or null when none is connected.
  std::shared_ptr<AgentLink> agent() const { return agent_ && agent_->alive() ? agent_ : nullptr; }
  // A newly authenticated agent takes over; the previous one is disconnected.
  void adopt(std::shared_ptr<AgentLink> link) {
    auto previous = std::exchange(agent_, std::move(link));
    if (previous && previous != agent_) previous->close("replaced by a newer agent");
  }
  void release(const AgentLink* link) {
    if (agent_.get() == link) agent_.reset();
  }

  // Unique for the life of the process; the kind makes logs easy to read.
  std::string nextRequestID(std::string_view kind) { return std::string(kind) + "-" + std::to_string(++lastID_); }

 private:
  boost::asio::any_io_executor executor_;
  const Options options_;
  std::shared_ptr<AgentLink> agent_;
  uint64_t lastID_ = 0;
};

}  // namespace corvane::gateway
