// List writes: items joined in the free form, lines wrapped before column 80.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "spectools/format.h"

namespace {

using spectools::Item;

constexpr int kChannel = 43;

std::vector<std::string> listed(const std::vector<Item>& items) {
  testsupport::TempDir dir;
  const auto path = dir / "out";
  spectools::chopen(kChannel, path.string());
  spectools::lstout(kChannel, items);
  spectools::fmtfinish();
  return testsupport::lines(testsupport::read_file(path));
}

TEST(ListWrite, ItemsInTheFreeForm) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> want;
  } cases[] = {
      {"message",
       {"***Matrix Inversion Failure (Data is 0 ?)"},
       {" ***Matrix Inversion Failure (Data is 0 ?)"}},
      {"overlay braces", {"{{", 100, 200, "} {", 5, 6, "}} "}, {" {{ 100 200} { 5 6}} "}},
      {"texts are joined", {"abc", "def "}, {" abcdef "}},
      {"text after an integer", {5, "abc"}, {" 5abc"}},
      {"negative integer", {-12, 0}, {" -12 0"}},
      {"reals", {1.5, -2.25, 0.1f, 0.0001f}, {"  1.5 -2.25  0.100000001  9.99999975E-05"}},
      {"nothing", {}, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.items), c.want) << c.what;
}

TEST(ListWrite, LongTextStandsOnALineOfItsOwn) {
  const std::string eighty(80, 'x');
  EXPECT_EQ(listed({std::string_view(eighty)}), std::vector<std::string>{" " + eighty});
  EXPECT_EQ(listed({7, std::string_view(eighty), 8}),
            (std::vector<std::string>{" 7", " " + eighty, " 8"}));
  // Line length + text length reaching 80 ends the line first; 79 does not.
  const std::string t77(77, 't');
  EXPECT_EQ(listed({std::string_view(t77), "a"}), std::vector<std::string>{" " + t77 + "a"});
  EXPECT_EQ(listed({std::string_view(t77), "ab"}), (std::vector<std::string>{" " + t77, " ab"}));
}

// A new line starts before the integer whose digits would bring the line to 80 or more;
// the new line begins with that integer's blank.
TEST(ListWrite, IntegersWrapBeforeColumn80) {
  std::vector<Item> items(30, Item(1234));
  const auto lines = listed(items);
  std::string sixteen;
  for (int k = 0; k < 16; ++k) sixteen += " 1234";
  std::string fourteen;
  for (int k = 0; k < 14; ++k) fourteen += " 1234";
  EXPECT_EQ(lines, (std::vector<std::string>{sixteen, fourteen}));
  EXPECT_EQ(lines[0].size(), 80u);

  // The sign is not counted: a line may reach 81 characters.
  const std::string t74(74, 't');
  EXPECT_EQ(listed({std::string_view(t74), -1234}), std::vector<std::string>{" " + t74 + " -1234"});
  EXPECT_EQ(listed({std::string_view(t74), -12345}),
            (std::vector<std::string>{" " + t74, " -12345"}));
}

TEST(ListWrite, RealsWrapOnTheirWholeText) {
  const std::string t70(70, 't');
  // "  1.5" is 5 characters: 71 + 5 = 76 fits; "  0.100000001" (13) does not.
  EXPECT_EQ(listed({std::string_view(t70), 1.5}), std::vector<std::string>{" " + t70 + "  1.5"});
  EXPECT_EQ(listed({std::string_view(t70), 0.1f}),
            (std::vector<std::string>{" " + t70, "  0.100000001"}));
}

}  // namespace
