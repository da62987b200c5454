// The JSON reader: a Boost.JSON SAX handler that maps members onto record
// fields as the parser reports them, so no document tree is ever built.
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/hex/hex.h"
#include "internal/jsonmap/jsonmap.h"
#include "internal/jsonmap/utf8.h"

namespace jsonmap {
namespace {

using boost::json::error_code;
using boost::json::string_view;
using detail::ListSink;
using detail::Slot;

// Deep enough for any nesting a skipped member may hold.
constexpr size_t kMaxDepth = 10000;

// What the whole content is read as.
enum class Shape {
  kRecord,  // one record; null leaves it as it was
  kList,    // a list of records; null gives an absent list
  kAnswer,  // {member: [records]}
};

// What one reading fills, and by which rules.
struct Target {
  Shape shape = Shape::kRecord;
  bool strict = false;
  std::string_view member;       // kAnswer: the member that holds the list
  std::span<const Slot> record;  // kRecord
  ListSink* list = nullptr;      // kList, kAnswer
  bool* absent = nullptr;        // kList, kAnswer
};

class Handler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  explicit Handler(const Target& t)
      : shape_(t.shape),
        strict_(t.strict),
        member_(t.member),
        record_(t.record),
        list_(t.list),
        absent_(t.absent) {}

  // Why the handler stopped the parser, or null when it did not, and the
  // member name that completes the reason (empty for most reasons).
  const char* problem() const { return problem_; }
  std::string_view problem_member() const { return problem_member_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (Skipping(true)) return true;
    switch (at_) {
      case At::kTop:
        if (shape_ == Shape::kRecord) return Enter(record_);
        if (shape_ == Shape::kAnswer) {
          at_ = At::kAnswer;
          return true;
        }
        return Refuse(ec, "object where a list is expected");
      case At::kList:
        return Enter(list_->Append());
      default:
        return Refuse(ec, "object for a text, boolean or list member");
    }
  }

  bool on_object_end(size_t, error_code&) {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (at_ == At::kRecord) {
      at_ = shape_ == Shape::kRecord ? At::kDone : At::kList;
    } else {
      at_ = At::kDone;  // the answer's object
    }
    return true;
  }

  bool on_array_begin(error_code& ec) {
    if (Skipping(true)) return true;
    const bool list_here = (at_ == At::kTop && shape_ == Shape::kList) ||
                           (at_ == At::kAnswer && pending_ == Pending::kList);
    if (!list_here) return Refuse(ec, "array where a list is not expected");
    pending_ = Pending::kNone;
    list_->Clear();
    *absent_ = false;
    at_ = At::kList;
    return true;
  }

  bool on_array_end(size_t, error_code&) {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      at_ = shape_ == Shape::kList ? At::kDone : At::kAnswer;
    }
    return true;
  }

  bool on_key_part(string_view s, size_t, error_code&) {
    if (skip_depth_ == 0) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view s, size_t, error_code& ec) {
    if (skip_depth_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    bool ok = Route(key, ec);
    key_.clear();
    return ok;
  }

  bool on_string_part(string_view s, size_t, error_code& ec) {
    if (!in_string_) {
      in_string_ = true;
      if (!BeginString(ec)) return false;
    }
    if (text_ != nullptr) text_->append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view s, size_t, error_code& ec) {
    if (!in_string_ && !BeginString(ec)) return false;
    in_string_ = false;
    if (text_ != nullptr) {
      text_->append(s.data(), s.size());
      utf8::Repair(*text_);
      text_ = nullptr;
    }
    return true;
  }

  bool on_number_part(string_view, error_code& ec) {
    if (in_number_) return true;
    in_number_ = true;
    return Scalar(Value::kNumber, ec);
  }
  bool on_int64(int64_t, string_view, error_code& ec) { return EndNumber(ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) {
    return EndNumber(ec);
  }
  bool on_double(double, string_view, error_code& ec) { return EndNumber(ec); }

  bool on_bool(bool b, error_code& ec) {
    if (!Scalar(Value::kBool, ec)) return false;
    if (flag_ != nullptr) *flag_ = b;
    flag_ = nullptr;
    return true;
  }

  bool on_null(error_code& ec) { return Scalar(Value::kNull, ec); }

 private:
  // Where the parser is in the expected document.
  enum class At { kTop, kAnswer, kList, kRecord, kDone };
  // Where the value after a member name goes.
  enum class Pending { kNone, kSlot, kList, kSkip };
  enum class Value { kString, kNumber, kBool, kNull };

  bool Refuse(error_code& ec, const char* why) {
    problem_ = why;
    ec = boost::json::error::syntax;
    return false;
  }

  // True when the value that begins now is skipped: it, or a value it lies
  // in, belongs to a member that matches no field.
  bool Skipping(bool container) {
    if (skip_depth_ > 0) {
      if (container) ++skip_depth_;
      return true;
    }
    if (pending_ == Pending::kSkip) {
      pending_ = Pending::kNone;
      if (container) skip_depth_ = 1;
      return true;
    }
    return false;
  }

  bool Enter(std::span<const Slot> slots) {
    slots_ = slots;
    hint_ = 0;
    at_ = At::kRecord;
    return true;
  }

  bool Route(std::string_view key, error_code& ec) {
    if (at_ == At::kAnswer) {
      if (NameMatches(key, member_)) {
        pending_ = Pending::kList;
        return true;
      }
      return Refuse(ec, "unknown member in the answer");
    }
    if (const Slot* s = Match(key)) {
      pending_ = Pending::kSlot;
      slot_ = s;
      return true;
    }
    if (strict_) return Refuse(ec, "unknown member in a record");
    pending_ = Pending::kSkip;
    return true;
  }

  // The field `key` names: an exact match first (trying the field after the
  // last one matched first, since members usually come in field order),
  // then a case-folded one.
  const Slot* Match(std::string_view key) {
    const size_t n = slots_.size();
    for (size_t i = 0; i < n; ++i) {
      size_t j = hint_ + i < n ? hint_ + i : hint_ + i - n;
      if (slots_[j].name == key) {
        hint_ = j + 1;
        return &slots_[j];
      }
    }
    for (const Slot& s : slots_) {
      if (NameMatches(key, s.name)) return &s;
    }
    return nullptr;
  }

  // Handles the start of a scalar value: decides where it goes, leaving the
  // target in text_ or flag_, or refuses a value of the wrong type.
  bool Scalar(Value v, error_code& ec) {
    if (Skipping(false)) return true;
    const Pending pending = pending_;
    pending_ = Pending::kNone;
    switch (at_) {
      case At::kTop:
        if (v != Value::kNull) return Refuse(ec, "wrong type for the content");
        if (shape_ != Shape::kRecord) {
          list_->Clear();
          *absent_ = true;
        }
        at_ = At::kDone;
        return true;
      case At::kAnswer:  // the value of the member that holds the list
        if (v != Value::kNull || pending != Pending::kList) {
          problem_member_ = member_;
          return Refuse(ec, "wrong type for ");
        }
        list_->Clear();
        *absent_ = true;
        return true;
      case At::kList:  // an element
        if (v != Value::kNull) return Refuse(ec, "wrong type for a record");
        list_->Append();
        return true;
      case At::kRecord:
        if (v == Value::kNull) return true;
        if (v == Value::kString && slot_->text != nullptr) {
          text_ = slot_->text;
          return true;
        }
        if (v == Value::kBool && slot_->flag != nullptr) {
          flag_ = slot_->flag;
          return true;
        }
        return Refuse(ec, "wrong type for a member");
      case At::kDone:
        break;
    }
    return Refuse(ec, "value after the end");
  }

  bool BeginString(error_code& ec) {
    if (!Scalar(Value::kString, ec)) return false;
    if (text_ != nullptr) text_->clear();
    return true;
  }

  bool EndNumber(error_code& ec) {
    if (in_number_) {
      in_number_ = false;
      return true;
    }
    return Scalar(Value::kNumber, ec);
  }

  const Shape shape_;
  const bool strict_;
  const std::string_view member_;
  const std::span<const Slot> record_;
  ListSink* const list_;
  bool* const absent_;

  At at_ = At::kTop;
  Pending pending_ = Pending::kNone;
  size_t skip_depth_ = 0;
  std::span<const Slot> slots_;  // of the record being filled
  size_t hint_ = 0;
  const Slot* slot_ = nullptr;   // the field of the pending member
  std::string* text_ = nullptr;  // the text being filled
  bool* flag_ = nullptr;
  bool in_string_ = false;
  bool in_number_ = false;
  std::string key_;  // a member name the parser delivered in parts
  const char* problem_ = nullptr;
  std::string_view problem_member_;
};

// The code unit of the \uXXXX escape at `text[i]`, or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex::DigitValue(text[k], hex::Letters::kAnyCase);
    if (h < 0) return -1;
    unit = unit << 4 | h;
  }
  return unit;
}

// Boost.JSON refuses a \u escape of a UTF-16 surrogate that is not half of
// a valid pair, where we read U+FFFD as for any other invalid text. Returns
// `text` with each such escape rewritten to \ufffd (same length), or
// nothing when it holds none. An escape begins at a backslash preceded by
// an even run of backslashes; outside strings a backslash is a syntax error
// either way.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t run = 0;  // backslashes right before i
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      run = 0;
      continue;
    }
    if (run++ % 2 == 1) continue;  // the second half of "\\"
    int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    run = 0;
    int next = EscapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a valid pair
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

Result<void> ParseOnce(std::string_view text, bool whole, const Target& target,
                       error_code& ec) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // repaired to U+FFFD when stored
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(opt, target);
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (const char* why = parser.handler().problem()) {
      return Fail(std::string("json: ") + why +
                  std::string(parser.handler().problem_member()));
    }
    return Fail("json: " + ec.message());
  }
  if (whole && used != text.size()) {
    return Fail("json: invalid character after top-level value");
  }
  return {};
}

// Runs the parser over `text`. With `whole`, only white space may follow
// the value; otherwise the bytes after it are not examined.
Result<void> Parse(std::string_view text, bool whole, const Target& target) {
  error_code ec;
  auto r = ParseOnce(text, whole, target, ec);
  if (r || (ec != boost::json::error::syntax &&
            ec != boost::json::error::illegal_leading_surrogate &&
            ec != boost::json::error::illegal_trailing_surrogate)) {
    return r;
  }
  // A second run over the whole text repeats the same stores in the same
  // order, so what the first run left in the destination does not matter.
  auto repaired = ReplaceLoneSurrogates(text);
  if (!repaired) return r;
  return ParseOnce(*repaired, whole, target, ec);
}

}  // namespace

namespace detail {

Result<void> DecodeRecord(std::string_view text, std::span<const Slot> slots) {
  Target t;
  t.record = slots;
  return Parse(text, true, t);
}

Result<void> DecodeList(std::string_view text, ListSink& sink, bool& absent) {
  Target t;
  t.shape = Shape::kList;
  t.list = &sink;
  t.absent = &absent;
  return Parse(text, true, t);
}

Result<void> DecodeAnswer(std::string_view text, std::string_view member,
                          ListSink& sink, bool& absent) {
  Target t;
  t.shape = Shape::kAnswer;
  t.strict = true;
  t.member = member;
  t.list = &sink;
  t.absent = &absent;
  return Parse(text, false, t);
}

}  // namespace detail
}  // namespace jsonmap
