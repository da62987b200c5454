/*
 * Checks the list-field functions on header fields built in memory, with no server or socket. The
 * larger tests walk a table of cases, insert the lines of each into fresh fields and compare the
 * outcome with the expected one, so a new case is usually just a new row.
 */
#include "internal/httpfields/fields.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace httpfields {
namespace {

http::fields With(std::initializer_list<std::string> connection_lines) {
  http::fields h;
  for (const auto& line : connection_lines) {
    // insert keeps earlier lines of the same name, where set would replace them and leave a single
    // Connection line.
    h.insert(http::field::connection, line);
  }
  return h;
}

TEST(HasToken, MatchesWholeItemsOfEveryLineInAnyCase) {
  struct Case {
    std::vector<std::string> lines;
    std::string token;
    bool found;
  };
  // In the last row the token is empty, yet ",, ," does not match, because empty items are dropped
  // before the comparison. "close;q=1" fails because parameters are not split off an item.
  for (const Case& c : std::vector<Case>{
           {{"keep-alive", " x-y ,\tUPGRADE"}, "upgrade", true},
           {{"keep-alive", " x-y ,\tUPGRADE"}, "X-Y", true},
           // Every line counts, not only the first.
           {{"keep-alive", "close"}, "close", true},
           // An item that is no token does not hide the ones after it.
           {{"x y, close"}, "close", true},
           {{"@, close"}, "close", true},
           // Only whole items match.
           {{"keep-alive"}, "keep", false},
           {{"close;q=1"}, "close", false},
           {{"close x"}, "close", false},
           {{",, ,"}, "", false},
       }) {
    http::fields h;
    for (const auto& line : c.lines) h.insert(http::field::connection, line);
    EXPECT_EQ(HasToken(h, http::field::connection, c.token), c.found)
        << c.lines.front() << " / " << c.token;
  }
  // The word is present, but under Connection, so a lookup by another field name must miss it.
  EXPECT_FALSE(HasToken(With({"trailers"}), http::field::te, "trailers"));
}

TEST(Tokens, ListsTheItemsOfEveryLineInOrder) {
  // The empty second line adds no item and does not stop the third from being read.
  EXPECT_EQ(Tokens(With({" a ,, b", "", "c\t"}), http::field::connection),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Tokens(With({"a"}), http::field::trailer).empty());
}

// The names of `h`, in order.
std::vector<std::string> Names(const http::fields& h) {
  std::vector<std::string> out;
  // name_string keeps the letter case used at insertion, so the expected names must match it
  // exactly.
  for (const auto& f : h) out.emplace_back(f.name_string());
  return out;
}

TEST(RemoveHopByHop, RemovesListedAndFixedNamesOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> left;
  };
  // In the last case X-Sum stays although Trailer lists it: names are taken from Connection
  // values, not from the other list fields.
  const std::vector<Case> cases = {
      {{{"Connection", "keep-alive, X-Custom"},
        {"X-Custom", "1"},
        {"Keep-Alive", "timeout=5"},
        {"X-Kept", "1"}},
       {"X-Kept"}},
      // Names trimmed of spaces and tabs, empty ones skipped, any case, any
      // number of Connection lines.
      {{{"Connection", " ,\tX-A ,, x-b\t"},
        {"connection", "X-C"},
        {"x-a", "1"},
        {"X-B", "1"},
        {"X-C", "1"},
        {"X-D", "1"}},
       {"X-D"}},
      {{{"Proxy-Connection", "1"},
        {"KEEP-ALIVE", "1"},
        {"Proxy-Authenticate", "1"},
        {"Proxy-Authorization", "1"},
        {"Te", "trailers"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Content-Type", "text/plain"},
        {"X-Sum", "1"}},
       {"Content-Type", "X-Sum"}},
  };
  for (const auto& c : cases) {
    http::fields h;
    for (const auto& [k, v] : c.in) h.insert(k, v);
    RemoveHopByHop(h);
    EXPECT_EQ(Names(h), c.left);
  }
}

}  // namespace
}  // namespace httpfields
