#include "internal/connectgateway/allowedpeers.h"

#include <mutex>

namespace connectgateway {

bool AllowedPeers::Admits(const std::string& host) const {
  std::shared_lock lock(mu_);
  return peers_->contains(host);
}

size_t AllowedPeers::Count() const {
  std::shared_lock lock(mu_);
  return peers_->size();
}

void AllowedPeers::Publish(std::shared_ptr<const PeerMap> next) {
  std::unique_lock lock(mu_);
  peers_.swap(next);
  // The old set is released after the lock, by `next`'s destructor.
  lock.unlock();
}

}  // namespace connectgateway
