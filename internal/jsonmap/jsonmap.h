// Our JSON mapping rules over Boost.JSON's parser, and the one JSON writer.
// Generic: a record type describes its own fields (RecordFields below),
// beside the type; connectprotocol does so for Device and maps peer lists.
//
// Reading (lenient, for files): the whole text is one value with only white
// space around it, checked before anything is stored; members that match no
// field are skipped. Reading (strict, for answers that wrap a list in one
// member of an object): only the first value is decoded and the bytes after
// it are not examined; a member that matches no field is an error. Both: a
// member matches a field by its exact name or, failing that, under Unicode
// simple case folding; the last occurrence wins; null leaves a text or
// boolean field as it was; null as the whole content leaves a record as it
// was and gives a list without elements; a value of the wrong type is an
// error; invalid UTF-8 inside a text is stored as U+FFFD, one per byte that
// does not begin a valid sequence.
//
// A failed DecodeLenient leaves the destination exactly as it was:
// everything is decoded into a staged copy that replaces the destination
// only on success. DecodeLenientList and DecodeStrictList fill a list the
// caller has staged itself.
//
// Writing: compact, fields in declared order and always present, "<" ">" "&"
// U+2028 U+2029 escaped, other controls as \u00xx (lower-case hex), invalid
// UTF-8 bytes as \ufffd, no final line feed.
//
// All functions are pure and safe from any thread.
#ifndef VELNOR_INTERNAL_JSONMAP_JSONMAP_H_
#define VELNOR_INTERNAL_JSONMAP_JSONMAP_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Strict reading of an answer whose `member` holds the list.
Result<void> DecodeAnswer(std::string_view text, std::string_view member,
                          ListSink& sink, bool& absent);

// The member prefixes of T's JSON object: `{"a":` then `,"b":` and so on.
template <class T>
std::vector<std::string> BuildMemberPrefixes() {
  std::vector<std::string> p;
  for (const auto& f : RecordFields<T>::Get()) {
    p.push_back(std::string(p.empty() ? "{\"" : ",\"") + std::string(f.name) +
                "\":");
  }
  return p;
}

// BuildMemberPrefixes<T>, built once.
template <class T>
const std::vector<std::string>& MemberPrefixes() {
  static const std::vector<std::string> prefixes = BuildMemberPrefixes<T>();
  return prefixes;
}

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

// Lenient reading of a list of records described by RecordFields<T>,
// straight into `list`, for a caller that stages the list itself (to reserve
// room first, say): an array gives exactly its elements (a null element an
// empty record) and clears `absent`; null gives no elements and sets
// `absent`. A failure may leave `list` and `absent` changed.
template <class T>
Result<void> DecodeLenientList(std::string_view text, std::vector<T>& list,
                               bool& absent) {
  detail::VectorSink<T> sink(list);
  return detail::DecodeList(text, sink, absent);
}

// Lenient reading into a list of records described by RecordFields<T>: an
// array gives exactly its elements (a null element an empty record), null
// gives the empty list.
template <class T>
Result<void> DecodeLenient(std::string_view text, std::vector<T>& list) {
  std::vector<T> staged;
  bool absent = false;
  if (auto r = DecodeLenientList(text, staged, absent); !r) return r;
  list = std::move(staged);
  return {};
}

// Strict reading of an answer, an object whose one member `member` (ASCII,
// matched as a field name is) holds a list of records described by
// RecordFields<T>, straight into `list` and `absent` as DecodeLenientList
// fills them. An array clears `absent`; a null `member`, and a document that
// is null, give no elements and set `absent`; an object without `member`
// leaves both as they were. A member, of the answer or of a record, that
// matches nothing is an error, as is an empty text or white space only. A
// failure may leave `list` and `absent` changed.
template <class T>
Result<void> DecodeStrictList(std::string_view text, std::string_view member,
                              std::vector<T>& list, bool& absent) {
  detail::VectorSink<T> sink(list);
  return detail::DecodeAnswer(text, member, sink, absent);
}

// Appends `text` as a JSON string (quotes included) by the writer's escapes.
void AppendString(std::string& out, std::string_view text);

// Appends the JSON object of `record`, described by RecordFields<T>: every
// field in declared order, a text as AppendString writes it, a boolean as
// true or false.
template <class T>
void AppendRecord(std::string& out, const T& record) {
  const auto fields = RecordFields<T>::Get();
  if (fields.empty()) {
    out.append("{}");
    return;
  }
  const std::string* prefixes = detail::MemberPrefixes<T>().data();
  for (size_t f = 0; f < fields.size(); ++f) {
    out.append(prefixes[f]);
    if (fields[f].text) {
      AppendString(out, record.*fields[f].text);
    } else {
      out.append(record.*fields[f].flag ? "true" : "false");
    }
  }
  out.push_back('}');
}

}  // namespace jsonmap

#endif  // VELNOR_INTERNAL_JSONMAP_JSONMAP_H_
