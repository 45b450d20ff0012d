// A registry of open sessions of one kind, keyed by the gateway's request id.
// Its lock guards the map only: sessions are closed after they were taken out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::tunnel {

template <class Session>
class SessionRegistry {
 public:
  using Ptr = std::shared_ptr<Session>;

  // Stores the session under its RequestID, replacing any other: the one replaced
  // stays open, out of reach by its id but not of a close-all.
  void set(Ptr session) {
    if (!session) return;
    std::lock_guard lock(mu_);
    store(std::move(session));
  }

  // Stores the session unless `ended()` says that the connection it belongs to is
  // gone. Asked under the lock, so a close-all that starts after `ended()` turned
  // true finds every session stored before: none is left behind.
  template <class Ended>
  bool setUnless(Ptr session, const Ended& ended) {
    std::lock_guard lock(mu_);
    if (ended()) return false;
    store(std::move(session));
    return true;
  }

  Ptr get(const std::string& requestID) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(requestID);
    return it == sessions_.end() ? nullptr : it->second;
  }

  Ptr pop(const std::string& requestID) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(requestID);
    if (it == sessions_.end()) return nullptr;
    Ptr s = std::move(it->second);
    sessions_.erase(it);
    return s;
  }

  // Removes the entry only while it still is `session`, so that a session that
  // ends late never removes a newer one opened under a reused request id.
  bool popIf(const std::string& requestID, const Session* session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(requestID);
    if (it == sessions_.end() || it->second.get() != session) {
      std::erase_if(replaced_, [session](const Ptr& s) { return s.get() == session; });
      return false;
    }
    sessions_.erase(it);
    return true;
  }

  // Empties the registry and hands over every session.
  std::vector<Ptr> takeAll() {
    std::lock_guard lock(mu_);
    std::vector<Ptr> out = std::move(replaced_);
    replaced_.clear();
    out.reserve(out.size() + sessions_.size());
    for (auto& [id, s] : sessions_) out.push_back(std::move(s));
    sessions_.clear();
    return out;
  }

  // Open sessions, the replaced ones included.
  size_t size() const {
    std::lock_guard lock(mu_);
    return sessions_.size() + replaced_.size();
  }

 private:
  void store(Ptr session) {
    Ptr& slot = sessions_[session->RequestID];
    if (slot) replaced_.push_back(std::move(slot));
    slot = std::move(session);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, Ptr> sessions_;
  std::vector<Ptr> replaced_;  // until they end, or a close-all takes them
};

}  // namespace corvane::tunnel
