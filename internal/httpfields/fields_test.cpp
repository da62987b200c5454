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
  EXPECT_FALSE(HasToken(With({"trailers"}), http::field::te, "trailers"));
}

TEST(Tokens, ListsTheItemsOfEveryLineInOrder) {
  EXPECT_EQ(Tokens(With({" a ,, b", "", "c\t"}), http::field::connection),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Tokens(With({"a"}), http::field::trailer).empty());
}

}  // namespace
}  // namespace httpfields
