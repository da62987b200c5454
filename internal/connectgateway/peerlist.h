// The two list-wide steps of a synchronisation pass that grow with the
// number of devices: validation of the hub's list as a whole, and the sort
// by id. Both run once per pass on lists of up to about 90,000 devices, so
// they avoid a heap allocation or a move of a record per device. Also the
// key check of that validation, which Render applies to the tunnel's keys
// too. Pure; safe from any thread.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/error.h"

namespace connectgateway {

// True when `key` is padded standard base64 (alphabet A-Z a-z 0-9 + /, "="
// padding) that decodes to exactly 32 bytes: 43 alphabet characters and one
// "=". Nothing else is skipped or tolerated: no line breaks, spaces, URL-safe
// letters, missing or extra padding. The two unused low bits of the last
// character are not required to be zero (as with the usual non-strict
// decoders), so a key that is not in canonical form still passes here and
// is left to the AmneziaWG tool to judge.
bool validKey(std::string_view key);

// "CONNECT_PEER_LIST_INVALID" when any device of `list` is revoked, has no
// id, shares its address text or its awg_public_key text with another
// device, has an address outside the pools (or a pool's base or gateway
// address, or an exchange other than that pool's gateway address), or a
// key that fails validKey. All failures carry the same code, so the list is
// judged whole; which device fails first does not show.
Result<void> checkDevices(const connectprotocol::PeerList& list);

// The order of `devices` by ID, comparing the texts byte by byte (a prefix
// first), devices with equal ids in their own order: element k is the index
// of the device that belongs at k.
std::vector<uint32_t> orderByID(
    const std::vector<connectprotocol::Device>& devices);

// Rearranges `devices` into `order` (from orderByID), moving each once.
void applyOrder(std::vector<connectprotocol::Device>& devices,
                const std::vector<uint32_t>& order);

// Sorts by ID as orderByID orders.
void sortByID(std::vector<connectprotocol::Device>& devices);

// True when `text` is the JSON text (connectprotocol::Encode) of `list`
// rearranged into `order`. Compares as it encodes, one device at a time, and
// stops at the first difference, so the unchanged list of a pass is
// recognised without building its text or moving its devices.
bool encodesTo(const connectprotocol::PeerList& list,
               const std::vector<uint32_t>& order, std::string_view text);

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_PEERLIST_H_
