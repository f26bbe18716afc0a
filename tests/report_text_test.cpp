// Text for the report's files: the separators between the items of a list.
#include "report/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel {
namespace {

TEST(ListSeparator, NothingAroundAnEmptyListAndOneSeparatorBetweenItems) {
  struct Case {
    std::vector<std::string> items;
    std::string separator;
    std::string beforeFirst;
    std::string expected;
  };
  const Case kCases[] = {
      {{}, ",", "", "[]"},
      {{"a"}, ",", "", "[a]"},
      {{"a", "b", "c"}, ",", "", "[a,b,c]"},
      {{}, ",\n", "\n", "[]"},
      {{"a"}, ",\n", "\n", "[\na]"},
      {{"a", "b"}, ",\n", "\n", "[\na,\nb]"},
      {{"", ""}, ",", "", "[,]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.items) + " " + testing::PrintToString(c.separator));
    std::string out = "[";
    ListSeparator list(out, c.separator, c.beforeFirst);
    for (const std::string& item : c.items) {
      list.next();
      out += item;
    }
    out += ']';
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace kavrel
