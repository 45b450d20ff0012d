#include "net/name_lookup.hpp"

#include <boost/asio/post.hpp>

namespace corvane::net {

LookupPool::LookupPool(size_t threads, Lookup lookup) : lookup_(std::move(lookup)), threads_(threads) {}

LookupPool::~LookupPool() { threads_.join(); }

void LookupPool::find(const std::string& host, const std::string& port, std::weak_ptr<void> caller,
                      Done done) {
  auto key = std::make_pair(host, port);
  {
    std::lock_guard lock(mu_);
    auto [it, first] = inFlight_.try_emplace(key);
    it->second.push_back({std::move(caller), std::move(done)});
    if (!first) return;
  }
  boost::asio::post(threads_, [this, key = std::move(key)] {
    {
      // Callers that stopped waiting while the lookup queued want nothing any more.
      std::lock_guard lock(mu_);
      auto it = inFlight_.find(key);
      std::erase_if(it->second, [](const Waiter& w) { return w.caller.expired(); });
      if (it->second.empty()) {
        inFlight_.erase(it);
        return;
      }
    }
    boost::system::error_code ec;
    Results results = lookup_(key.first, key.second, ec);
    std::vector<Waiter> waiting;
    {
      std::lock_guard lock(mu_);
      auto it = inFlight_.find(key);
      waiting = std::move(it->second);
      inFlight_.erase(it);
    }
    for (Waiter& w : waiting) w.done(ec, results);
  });
}

LookupPool& systemLookups() {
  static LookupPool* pool =
      new LookupPool(4, [](const std::string& host, const std::string& port, boost::system::error_code& ec) {
        // A resolver's blocking lookup runs getaddrinfo on the calling thread. Never
        // destroyed either, as a lookup may still run when the process exits.
        static auto* unused = new boost::asio::io_context;
        boost::asio::ip::tcp::resolver resolver(*unused);
        return resolver.resolve(host, port, ec);
      });
  return *pool;
}

}  // namespace corvane::net
