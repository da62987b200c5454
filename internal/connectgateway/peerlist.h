// The two list-wide steps of a synchronisation pass that grow with the
// number of devices: validation of the hub's list as a whole, and the sort
// by id. Both run once per pass on lists of up to about 90,000 devices, so
// they avoid a heap allocation or a move of a record per device. Pure;
// safe from any thread.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_

#include <vector>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/error.h"

namespace connectgateway {

// "CONNECT_PEER_LIST_INVALID" when any device of `list` is revoked, has no
// id, shares its address text or its awg_public_key text with another
// device, has an address outside the pools (or a pool's base or gateway
// address, or an exchange other than that pool's gateway address), or a
// key that fails validKey. All failures carry the same code, so the list is
// judged whole; which device fails first does not show.
Result<void> checkDevices(const connectprotocol::PeerList& list);

// Sorts by ID, comparing the texts byte by byte (a prefix first); devices
// with equal ids keep their order.
void sortByID(std::vector<connectprotocol::Device>& devices);

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_
