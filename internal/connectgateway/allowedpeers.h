// The allowed-peer set: the addresses of the devices of the last accepted
// peer list, each with its device id. Every exchange looks its peer up in
// it; a synchronisation pass replaces it whole.
//
// Threads: every member may be called from any thread. A lookup holds the
// lock shared for the one lookup; Publish holds it exclusively for the swap
// only, and the old set is released after the lock.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_ALLOWEDPEERS_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_ALLOWEDPEERS_H_

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace connectgateway {

// A device's address text mapped to its id.
using PeerMap = std::unordered_map<std::string, std::string>;

class AllowedPeers {
 public:
  AllowedPeers() = default;
  AllowedPeers(const AllowedPeers&) = delete;
  AllowedPeers& operator=(const AllowedPeers&) = delete;

  // True when `host` is the address of a device in the set.
  bool Admits(const std::string& host) const;

  // The number of devices in the set.
  size_t Count() const;

  // Replaces the set with `next`, which is never modified afterwards.
  void Publish(std::shared_ptr<const PeerMap> next);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const PeerMap> peers_ = std::make_shared<const PeerMap>();
};

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_ALLOWEDPEERS_H_
