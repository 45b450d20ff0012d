// The queue of the agent's messages about one request or session, filled by the
// agent link's reader and drained by the session in arrival order. It is bounded
// in bytes: the protocol has no per-session flow control from the agent, so a
// client that cannot keep up must not make the gateway grow without limit, nor
// hold up the control connection that every other session shares.
//
// Single-threaded: the gateway runs on one event-loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include "common/result.hpp"
#include "protocol/codec.hpp"

namespace corvane::gateway {

// One of the agent's messages. The link reads those that carry the bulk of the
// bytes into their records at once; every other keeps its text until its session
// decodes it.
struct AgentMessage {
  using Record = std::variant<std::monostate, protocol::HTTPResponse, protocol::TCPData, protocol::WSData,
                              protocol::GRPCStreamData>;
  std::string type;
  std::string raw;          // the whole JSON text as the agent sent it, unless `record` holds it
  size_t bytes = 0;         // the message's size as it came
  bool validUTF8 = false;
  Record record;
};

template <class Type, class Variant>
struct IsAlternative;
template <class Type, class... Types>
struct IsAlternative<Type, std::variant<Types...>> : std::disjunction<std::is_same<Type, Types>...> {};

// The message as a `Type` record: the one the link read, or its text decoded now.
template <class Type>
Result<Type> decodeAs(AgentMessage& message) {
  if constexpr (IsAlternative<Type, AgentMessage::Record>::value) {
    if (Type* read = std::get_if<Type>(&message.record)) return std::move(*read);
  }
  return protocol::decode<Type>(message.raw, protocol::textCheckFor(message.validUTF8));
}

struct Popped {
  enum class Kind {
    message,     // `message` holds the next one
    ended,       // the agent link ended, or the session closed the inbox itself
    overflowed,  // the client fell more than the byte limit behind
    timedOut,    // the deadline passed first
  } kind = Kind::ended;
  AgentMessage message;
};

class Inbox {
 public:
  Inbox(boost::asio::any_io_executor executor, size_t byteLimit);

  // Queues a message. Returns false when the inbox has ended, or when the
  // message would take it past its limit: it then ends as overflowed, drops
  // what it held and calls the overflow handler at once (the session must not
  // wait for its stuck client to notice). A single message larger than the limit
  // is accepted into an empty inbox (the link's read limit bounds it).
  bool push(AgentMessage message);
  void onOverflow(std::function<void()> handler) { onOverflow_ = std::move(handler); }
  // No more messages will come; queued ones are still handed out.
  void close();

  boost::asio::awaitable<Popped> pop(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  size_t queuedBytes() const { return bytes_; }

 private:
  std::deque<AgentMessage> queue_;
  size_t bytes_ = 0;
  const size_t limit_;
  bool closed_ = false;
  bool overflowed_ = false;
  boost::asio::steady_timer wake_;
  std::function<void()> onOverflow_;
};

}  // namespace corvane::gateway
