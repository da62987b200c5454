// Our JSON mapping rules over Boost.JSON's parser, and the one JSON writer.
//
// Reading (lenient, for files): the whole text is one value with only white
// space around it, checked before anything is stored; members that match no
// field are skipped. Reading (strict, for hub answers): only the first value
// is decoded and the bytes after it are not examined; a member that matches
// no field is an error. Both: a member matches a field by its exact name or,
// failing that, under Unicode simple case folding; the last occurrence wins;
// null leaves a text or boolean field as it was; null as the whole content
// leaves a record as it was and gives a list without elements; a value of
// the wrong type is an error; invalid UTF-8 inside a text is stored as
// U+FFFD, one per byte that does not begin a valid sequence.
//
// A failed read leaves the destination exactly as it was: everything is
// decoded into a staged copy that replaces the destination only on success.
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
#include <utility>
#include <vector>

#include "internal/connectprotocol/protocol.h"
#include "internal/errors/error.h"

namespace jsonmap {

// A record type describes its fields for the mapping by specialising
// RecordFields<T> with a static `Get()` returning a span of Field<T>, in
// declared order. Field names are ASCII. Every field is a text or a boolean.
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
// long s matches "s"). `field` is ASCII; a non-ASCII rune in `member` matches
// only through those two foldings, and an invalid UTF-8 byte never matches.
bool NameMatches(std::string_view member, std::string_view field);

namespace detail {

// One field of one record instance, as the reader fills it.
struct Slot {
  std::string_view name;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

template <class T>
void Bind(T& record, std::vector<Slot>& slots) {
  slots.clear();
  for (const auto& f : RecordFields<T>::Get()) {
    slots.push_back(Slot{f.name, f.text ? &(record.*f.text) : nullptr,
                         f.flag ? &(record.*f.flag) : nullptr});
  }
}

// The list a reader fills, element by element.
class ListSink {
 public:
  // Drops every element (a new array replaces what came before).
  virtual void Clear() = 0;
  // Appends an empty record; its slots stay valid until the next call.
  virtual std::span<const Slot> Append() = 0;

 protected:
  ~ListSink() = default;
};

template <class T>
class VectorSink final : public ListSink {
 public:
  explicit VectorSink(std::vector<T>& v) : v_(v) {}
  void Clear() override { v_.clear(); }
  std::span<const Slot> Append() override {
    Bind(v_.emplace_back(), slots_);
    return slots_;
  }

 private:
  std::vector<T>& v_;
  std::vector<Slot> slots_;
};

// Lenient reading into the record behind `slots`, which it may have changed
// even when it fails.
Result<void> DecodeRecord(std::string_view text, std::span<const Slot> slots);

// Lenient reading into a list; `absent` is set when the content is null.
Result<void> DecodeList(std::string_view text, ListSink& sink, bool& absent);

}  // namespace detail

// Lenient reading into a record described by RecordFields<T>. Members that
// are missing or null keep the record's values.
template <class T>
Result<void> DecodeLenient(std::string_view text, T& record) {
  T staged = record;
  std::vector<detail::Slot> slots;
  detail::Bind(staged, slots);
  if (auto r = detail::DecodeRecord(text, slots); !r) return r;
  record = std::move(staged);
  return {};
}

// Lenient reading into a list of records described by RecordFields<T>: an
// array gives exactly its elements (a null element an empty record), null
// gives the empty list.
template <class T>
Result<void> DecodeLenient(std::string_view text, std::vector<T>& list) {
  std::vector<T> staged;
  detail::VectorSink<T> sink(staged);
  bool absent = false;
  if (auto r = detail::DecodeList(text, sink, absent); !r) return r;
  list = std::move(staged);
  return {};
}

// Lenient reading into a peer list. An array gives exactly its elements;
// null gives a list without elements that is absent, so that it is written
// back as null.
Result<void> DecodeLenient(std::string_view text,
                           connectprotocol::PeerList& list);

// Strict reading of the hub's answer document {"data": [devices]}. A missing
// or null `data`, and a document that is null, give an absent list. An empty
// body, or white space only, is an error.
Result<connectprotocol::PeerList> DecodeHubAnswer(std::string_view body);

// The one JSON text form of a peer list ("null" for an absent list).
std::string Encode(const connectprotocol::PeerList& list);

// Appends `text` as a JSON string (quotes included) by the writer's escapes.
void AppendString(std::string& out, std::string_view text);

// Appends the JSON object of one device, exactly as Encode writes it inside
// a list.
void AppendDevice(std::string& out, const connectprotocol::Device& d);

}  // namespace jsonmap

#endif  // VELNOR_INTERNAL_JSONMAP_JSONMAP_H_
