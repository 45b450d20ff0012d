// Name lookups off the event loop. getaddrinfo blocks and cannot be cancelled, so
// lookups run on a few threads of their own: a slow name holds one thread, never
// the lookups of other names, and a lookup of a name already being looked up joins
// that one instead of taking another thread. A caller that stops waiting (its
// deadline) leaves a lookup under way to finish on its own, and one not begun yet
// is skipped.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::net {

class LookupPool {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Done = std::function<void(boost::system::error_code, Results)>;
  // A blocking lookup of host and port (service).
  using Lookup =
      std::function<Results(const std::string& host, const std::string& port, boost::system::error_code&)>;

  LookupPool(size_t threads, Lookup lookup);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Looks up host:port, or joins the lookup of it in flight, for as long as `caller`
  // lives; `done` runs at most once, on a lookup thread, and must only hand the
  // result on.
  void find(const std::string& host, const std::string& port, std::weak_ptr<void> caller, Done done);

 private:
  struct Waiter {
    std::weak_ptr<void> caller;
    Done done;
  };
  Lookup lookup_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<Waiter>> inFlight_;
  boost::asio::thread_pool threads_;
};

// The process's pool, with getaddrinfo. Started on first use and never joined: a
// thread stuck in a lookup must not hold up the process's exit.
LookupPool& systemLookups();

}  // namespace corvane::net
