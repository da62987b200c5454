/*
 * Checks how strings are escaped, how member names are matched, and how records and lists are read
 * and written as JSON. Two record types are described through RecordFields specializations, which
 * stand ahead of the tests because a specialization must be declared before its first use. Several
 * tests walk a table of cases, and the decoding tables start from filled destinations, so that
 * cleared, kept and overwritten data can be told apart.
 */
#include "internal/jsonmap/jsonmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testrec {
// A small record with one text and one boolean field.
struct Rec {
  std::string Name;
  bool On = false;
  friend bool operator==(const Rec&, const Rec&) = default;
};
// A record without fields.
struct Empty {};
}  // namespace testrec

template <>
struct jsonmap::RecordFields<testrec::Rec> {
  static std::span<const Field<testrec::Rec>> Get() {
    // Static storage keeps the array alive after Get returns, since the span only points at it. A
    // text field sets the first member pointer; a boolean field passes nullptr there and sets the
    // second.
    static constexpr Field<testrec::Rec> kFields[] = {
        {"name", &testrec::Rec::Name},
        {"on", nullptr, &testrec::Rec::On},
    };
    return kFields;
  }
};

template <>
struct jsonmap::RecordFields<testrec::Empty> {
  static std::span<const Field<testrec::Empty>> Get() { return {}; }
};

namespace jsonmap {
namespace {

using testrec::Rec;

// AppendString adds to its output and writes the quotation marks itself, so each case gets a fresh
// string and the expectation adds the marks.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;  // between the quotation marks
  };
  for (const auto& c : std::vector<Case>{
           {"plain text", "plain text"},
           {"\"", "\\\""},
           {"\\", "\\\\"},
           {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
           {std::string("\0", 1), "\\u0000"},
           {"\x01\x0b\x1f", "\\u0001\\u000b\\u001f"},
           {"<a&b>", "\\u003ca\\u0026b\\u003e"},
           {"\x7f", "\x7f"},
           {"\u2028x\u2029", "\\u2028x\\u2029"},
           {"\u2027\u202a", "\u2027\u202a"},
           {"é€😀", "é€😀"},
           {"\xff", "\\ufffd"},
           {"a\xc3", "a\\ufffd"},
           {"\xe2\x82z", "\\ufffd\\ufffdz"},
           {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong
           {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
           {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // > U+10FFFF
           {"\x80\xe2\x80\xa8", "\\ufffd\\u2028"},
       }) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.in;
  }
}

TEST(NameMatches, ExactOrSimpleCaseFolding) {
  struct Case {
    std::string member, field;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"id", "id", true},
           {"ID", "id", true},
           {"Id", "id", true},
           {"SITE_ID", "site_id", true},
           {"awg_public_\u212aey", "awg_public_key", true},  // Kelvin sign
           {"\u017fite_id", "site_id", true},                // long s
           {"\u0130d", "id", false},  // capital I with dot
           {"\u0131d", "id", false},  // dotless i
           {"i", "id", false},
           {"idd", "id", false},
           {"site-id", "site_id", false},
           {"\xffid", "id", false},
           {"", "", true},
       }) {
    EXPECT_EQ(NameMatches(c.member, c.field), c.match) << c.member;
  }
}

TEST(DecodeLenient, Record) {
  struct Case {
    std::string in;
    bool ok;
    Rec want;
  };
  const Rec start{"start", true};
  // Every refused case expects the starting record, even where the text fails late: in
  // {"name":"x"} y the parser has already reported the name when the trailing y is found.
  for (const auto& c : std::vector<Case>{
           {"null", true, start},
           {"{}", true, start},
           {R"({"name":"x"})"
            "\n",
            true,
            {"x", true}},
           {R"({"NAME":"x","on":false,"other":[{}]})", true, {"x", false}},
           {R"({"name":null,"on":null})", true, start},
           {R"({"name":"a","name":"b"})", true, {"b", true}},
           {R"({"name":"x"} y)", false, start},
           {R"({"name":"x"}})", false, start},
           {"", false, start},
           {"[]", false, start},
           {R"("x")", false, start},
           {R"({"name":1})", false, start},
           {R"({"on":"true"})", false, start},
           {R"({"name":"x")", false, start},
       }) {
    Rec r = start;
    auto got = DecodeLenient(c.in, r);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(r, c.want) << c.in;
  }
}

TEST(DecodeLenient, VectorOfRecords) {
  std::vector<Rec> v{{"old", false}};
  // The old element is dropped when the array begins. A null element still appends a record with
  // default values, and ON reaches the field "on" through case folding.
  ASSERT_TRUE(DecodeLenient(R"([{"name":"a"},null,{"ON":true}])", v));
  EXPECT_EQ(v, (std::vector<Rec>{{"a", false}, {}, {"", true}}));
  ASSERT_TRUE(DecodeLenient("null", v));
  EXPECT_TRUE(v.empty());
  v = {{"old", false}};
  EXPECT_FALSE(DecodeLenient(R"({"name":"a"})", v));
  // The first element is valid and the second is not, so this shows that a partly read list does
  // not reach the caller.
  EXPECT_FALSE(DecodeLenient(R"([{"name":"a"},"x"])", v));
  EXPECT_EQ(v, (std::vector<Rec>{{"old", false}}));
}

TEST(DecodeLenientList, FillsTheCallersListAndAbsence) {
  std::vector<Rec> v{{"old", false}};
  bool absent = true;
  ASSERT_TRUE(DecodeLenientList(R"([{"name":"a"}])", v, absent));
  EXPECT_EQ(v, (std::vector<Rec>{{"a", false}}));
  EXPECT_FALSE(absent);
  ASSERT_TRUE(DecodeLenientList("null", v, absent));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(absent);
}

// The answer's member is the caller's: only it holds the list.
TEST(DecodeStrictList, OneMemberHoldsTheList) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<Rec> want;  // when ok
    bool absent;            // when ok
  };
  const std::vector<Rec> start{{"old", true}};
  // Bytes after the answer's object are not examined, so "rest" is accepted. An empty object never
  // reaches the list member, so both list and flag keep their values, while a null member or a
  // null answer clears the list and sets the flag.
  for (const auto& c : std::vector<Case>{
           {R"({"items":[{"name":"a"},null]})",
            true,
            {{"a", false}, {}},
            false},
           {R"({"ITEMS":[{"On":true}]})", true, {{"", true}}, false},
           {R"({"items":[]} rest)", true, {}, false},
           {R"({"items":null})", true, {}, true},
           {"null", true, {}, true},
           {"{}", true, start, false},
           {R"({"data":[]})", false, {}, false},
           {R"({"items":[],"data":null})", false, {}, false},
           {R"({"items":[{"name":"a","other":1}]})", false, {}, false},
           {R"({"items":[{"name":1}]})", false, {}, false},
           {R"([{"name":"a"}])", false, {}, false},
           {"", false, {}, false},
       }) {
    std::vector<Rec> list = start;
    bool absent = false;
    auto r = DecodeStrictList(c.body, "items", list, absent);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(list, c.want) << c.body;
    EXPECT_EQ(absent, c.absent) << c.body;
  }
  std::vector<Rec> list;
  bool absent = false;
  // The reason ends with the member name the caller asked for, which the handler supplies
  // separately from the fixed text.
  auto r = DecodeStrictList(R"({"items":"x"})", "items", list, absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: wrong type for items");
}

TEST(AppendRecord, EveryFieldInDeclaredOrder) {
  // AppendRecord writes only the object, so the brackets and commas come from the caller. False
  // and empty fields are written too, and a record without fields becomes {}.
  std::string out = "[";
  AppendRecord(out, Rec{"a<\"", true});
  out += ',';
  AppendRecord(out, Rec{});
  out += ',';
  AppendRecord(out, testrec::Empty{});
  EXPECT_EQ(out,
            R"([{"name":"a\u003c\"","on":true},{"name":"","on":false},{})");
}

}  // namespace
}  // namespace jsonmap
