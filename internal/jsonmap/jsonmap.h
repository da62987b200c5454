// Our JSON mapping rules over Boost.JSON's parser, and the one JSON writer.
//
// Reading (lenient, for files): the whole text is one value with only white
// space around it, checked before anything is stored; members that match no
// field are skipped. Reading (strict, for hub answers): only the first value
// is decoded and the bytes after it are not examined; a member that matches
// no field is an error. Both: a member matches a field by its exact name or,
// failing that, under Unicode simple case folding; the last occurrence wins;
// null leaves a text or boolean field as it was; null as the whole content
// gives an empty record or an empty list; a value of the wrong type is an
// error; invalid UTF-8 inside a text is read as U+FFFD.
//
// Writing: compact, fields in declared order and always present, "<" ">" "&"
// U+2028 U+2029 escaped, other controls as \u00xx (lower-case hex), invalid
// UTF-8 bytes as \ufffd, no final line feed.
//
// All functions are pure and safe from any thread.
#ifndef VELNOR_INTERNAL_JSONMAP_JSONMAP_H_
#define VELNOR_INTERNAL_JSONMAP_JSONMAP_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/error.h"

namespace jsonmap {

// A record type describes its fields for the mapping by specialising
// RecordFields<T> with a static `Get()` returning a span of Field<T>, in
// declared order.
template <class T>
struct Field {
  std::string_view name;  // JSON member name
  std::string T::*text = nullptr;
  bool T::*flag = nullptr;  // set instead of `text` for a boolean field
};

template <class T>
struct RecordFields;

template <>
struct RecordFields<connectprotocol::Device> {
  static std::span<const Field<connectprotocol::Device>> Get();
};

// True when `member` names `field`: equal bytes, or equal under simple case
// folding (so "ID" and "Id" match "id", the Kelvin sign matches "k" and the
// long s matches "s").
bool NameMatches(std::string_view member, std::string_view field);

// Lenient reading into a record described by RecordFields<T>.
template <class T>
Result<void> DecodeLenient(std::string_view text, T& record);

// Lenient reading into a peer list (null gives the empty list).
Result<void> DecodeLenient(std::string_view text,
                           connectprotocol::PeerList& list);

// Strict reading of the hub's answer document {"data": [devices]}. A missing
// or null `data`, and a document that is null, give an absent list.
Result<connectprotocol::PeerList> DecodeHubAnswer(std::string_view body);

// The one JSON text form of a peer list ("null" for an absent list).
std::string Encode(const connectprotocol::PeerList& list);

// Appends `text` as a JSON string (quotes included) by the writer's escapes.
void AppendString(std::string& out, std::string_view text);

}  // namespace jsonmap

#endif  // VELNOR_INTERNAL_JSONMAP_JSONMAP_H_
