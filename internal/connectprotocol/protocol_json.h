// The JSON form of the peer model: the member names of Device, and the
// reading and writing of peer lists by jsonmap's rules. Encode gives the one
// text form of a list, the content of peers.json and the fingerprint of a
// synchronisation pass. statefile's Read and Write find DecodeLenient and
// Encode here by argument-dependent lookup.
//
// All functions are pure and safe from any thread.
#ifndef VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_JSON_H_
#define VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_JSON_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/error.h"
#include "internal/jsonmap/jsonmap.h"

// The members of a Device object, in the order of its fields.
template <>
struct jsonmap::RecordFields<connectprotocol::Device> {
  static std::span<const jsonmap::Field<connectprotocol::Device>> Get();
};

namespace connectprotocol {

// Lenient reading into a peer list. An array gives exactly its elements;
// null gives a list without elements that is absent, so that it is written
// back as null. A failed read leaves `list` as it was.
Result<void> DecodeLenient(std::string_view text, PeerList& list);

// Strict reading of the hub's answer document {"data": [devices]}. A missing
// or null `data`, and a document that is null, give an absent list. An empty
// body, or white space only, is an error.
Result<PeerList> DecodeHubAnswer(std::string_view body);

// The one JSON text form of a peer list ("null" for an absent list).
std::string Encode(const PeerList& list);

// Appends the JSON object of one device, exactly as Encode writes it inside
// a list.
void AppendDevice(std::string& out, const Device& d);

}  // namespace connectprotocol

#endif  // VELNOR_INTERNAL_CONNECTPROTOCOL_PROTOCOL_JSON_H_
