// Keyword lookup, its continuation over repeated values, and the text-length helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spectools/args.h"

namespace {

using spectools::fsargs;

// Installs a command line (program name first) for the lookups of one test.
class Args : public ::testing::Test {
 protected:
  // Keeps the words in words_ and points ptrs_ into their buffers, so the array given to argsinit
  // lives as long as the test does. It then resets fsargs, so that a lookup does not continue from
  // where an earlier set left off.
  void set(std::vector<std::string> words) {
    words_ = std::move(words);
    ptrs_.clear();
    for (auto& w : words_) ptrs_.push_back(w.data());
    // Ends the array with a null pointer, as a real argv ends; the count given to argsinit leaves
    // this entry out.
    ptrs_.push_back(nullptr);
    spectools::argsinit(static_cast<int>(words_.size()), ptrs_.data());
    fsargs = spectools::Fsargs{};
  }
  // Text lookup into a field of the given length: the value's significant part, or
  // "<absent>" when the lookup fails.
  std::string text(const std::string& key, size_t field = 80) {
    // Filling the field with '?' lets the checks below see that txtin wrote every position: all
    // blanks on failure, or the value followed by blank padding.
    std::string value(field, '?');
    // -7 is only a sentinel, so the failure branch can show that txtin left len as it was.
    int32_t len = -7;
    if (spectools::txtin(key, static_cast<int32_t>(key.size()), value, len) != 0) {
      EXPECT_EQ(value, std::string(field, ' '));
      EXPECT_EQ(len, -7);
      return "<absent>";
    }
    // Everything past the significant length must be blank padding; for a value "100" in 80
    // places, that is 77 blanks.
    EXPECT_EQ(value.substr(static_cast<size_t>(len)),
              std::string(field - static_cast<size_t>(len), ' '));
    return value.substr(0, static_cast<size_t>(len));
  }
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

TEST_F(Args, RepeatedValuesFollowOneKeywordUntilTheListEnds) {
  set({"specfit", "-limit", "100", "200", "300", "-peaks", "2"});
  int32_t v = -1;
  EXPECT_EQ(spectools::intin("limit", 5, v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(spectools::intin("limit", 5, v), 0);
  EXPECT_EQ(v, 200);
  EXPECT_EQ(spectools::intin("limit", 5, v), 0);
  EXPECT_EQ(v, 300);
  // The fourth value text is "-peaks": not an integer, and v keeps its value.
  const int32_t status = spectools::intin("limit", 5, v);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_EQ(v, 300);
  // "2", then the end of the list.
  EXPECT_EQ(spectools::intin("limit", 5, v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(spectools::intin("limit", 5, v), -1);
  EXPECT_EQ(v, 2);
}

TEST_F(Args, ASecondKeywordOfTheSameNameIsAValue) {
  set({"specfit", "-limit", "100", "-limit", "200"});
  EXPECT_EQ(text("limit"), "100");
  // While the lookup is continuing, the second "-limit" is taken as the next value, not as a new
  // keyword.
  EXPECT_EQ(text("limit"), "-limit");
  EXPECT_EQ(text("limit"), "200");
  EXPECT_EQ(text("limit"), "<absent>");
}

TEST_F(Args, AnotherKeywordEndsTheContinuation) {
  set({"specfit", "-spectrum", "a", "b"});
  EXPECT_EQ(text("spectrum"), "a");
  // lastkey holds the argument index of the keyword (1) and lastval holds the index of the value
  // just returned (2).
  EXPECT_EQ(fsargs.lastkey, 1);
  EXPECT_EQ(fsargs.lastval, 2);
  EXPECT_EQ(text("limit"), "<absent>");
  // A failed lookup of another key sets lastkey back to 0, so the next "spectrum" lookup starts
  // over and returns "a" again.
  EXPECT_EQ(fsargs.lastkey, 0);
  EXPECT_EQ(text("spectrum"), "a");
  EXPECT_EQ(text("spectrum"), "b");
  EXPECT_EQ(fsargs.lastval, 3);
}

TEST_F(Args, KeywordsMatchExactlyAndNeedAValue) {
  struct Case {
    std::vector<std::string> argv;
    const char* key;
    const char* want;
  } cases[] = {
      {{"p", "-Spectrum", "x"}, "spectrum", "<absent>"},
      {{"p", "-spec", "x"}, "spectrum", "<absent>"},
      {{"p", "--spectrum", "x"}, "spectrum", "<absent>"},
      {{"p", "-spectrum=x", "y"}, "spectrum", "<absent>"},
      {{"p", "spectrum", "x"}, "spectrum", "<absent>"},
      {{"p", "x", "-spectrum"}, "spectrum", "<absent>"},     // last argument: no value
      {{"p", "-spectrum", "-limit"}, "spectrum", "-limit"},  // a value may look like a key
      {{"p", "-spectrum ", "x"}, "spectrum", "x"},           // trailing blank not significant
      {{"p", "-spectrum", ""}, "spectrum", ""},
      {{"p", "-x", "1", "-spectrum", "ge1", "-spectrum", "ge2"}, "spectrum", "ge1"},
  };
  for (const Case& c : cases) {
    set(c.argv);
    // Every case has at least three words, so argv[1] and argv[2] both exist for the message.
    EXPECT_EQ(text(c.key), c.want) << c.argv[1] << " " << c.argv[2];
  }
}

TEST_F(Args, ValuesAreCutToTheFieldAndArgumentsTo128) {
  const std::string long_arg(200, 'v');
  set({"p", "-name", long_arg, "-short", "abcdefghij"});
  // The field has room for 300 characters, but a 200-character argument comes back cut to 128.
  EXPECT_EQ(text("name", 300), std::string(128, 'v'));
  EXPECT_EQ(text("short", 4), "abcd");

  std::string field(130, '?');
  // findarg copies argument 2 into the 130-place field: its first 128 characters, then two blanks.
  spectools::findarg(2, field);
  EXPECT_EQ(field, std::string(128, 'v') + "  ");
  spectools::findarg(0, field);
  EXPECT_EQ(field, "p" + std::string(129, ' '));
  // There are five words, numbered 0 to 4; index -1 and every index from 5 up give an all-blank
  // field.
  for (int16_t outside : {int16_t{-1}, int16_t{5}, int16_t{6}}) {
    field.assign(10, '?');
    spectools::findarg(outside, field);
    EXPECT_EQ(field, std::string(10, ' ')) << outside;
  }
  // countargs leaves out the program name: five words give 4.
  EXPECT_EQ(spectools::countargs(), 4);
}

TEST_F(Args, WithoutAnyArgumentsEverythingIsAbsent) {
  set({});  // started with argc 0: not even a program name
  EXPECT_EQ(spectools::countargs(), 0);
  std::string field(4, '?');
  spectools::findarg(0, field);
  EXPECT_EQ(field, "    ");
  EXPECT_EQ(text("spectrum"), "<absent>");
}

TEST_F(Args, IntegerLookupsReportTheConversionStatus) {
  set({"p", "-a", " -12 ", "-b", "12x", "-c", "99999999999", "-d", "+7", "-e", ""});
  int32_t v = 5;
  // Blanks before and after " -12 " do not stop the conversion.
  EXPECT_EQ(spectools::intin("a", 1, v), 0);
  EXPECT_EQ(v, -12);
  v = 5;
  EXPECT_NE(spectools::intin("b", 1, v), 0);
  EXPECT_NE(spectools::intin("c", 1, v), 0);
  // Neither the trailing "x" nor the value too large for int32_t changes v.
  EXPECT_EQ(v, 5);
  EXPECT_EQ(spectools::intin("d", 1, v), 0);
  EXPECT_EQ(v, 7);
  v = 5;
  EXPECT_NE(spectools::intin("e", 1, v), 0);
  // No "-f" appears in the list, so the lookup gives -1 and leaves v at 5.
  EXPECT_EQ(spectools::intin("f", 1, v), -1);
  EXPECT_EQ(v, 5);
}

TEST(TextLengths, BlankIsEveryCodeUpTo32) {
  using std::string_view;
  struct Case {
    std::string text;
    int32_t len;
    int32_t sig, first;
  } cases[] = {
      {"", 0, 0, 0},
      {"    ", 4, 0, 0},
      {"abc", 0, 0, 0},
      {"  ab  ", 6, 4, 3},
      {"ab\t", 3, 2, 1},
      {std::string("ab\0", 3), 3, 2, 1},
      {"\x01\x1f"
       "a"
       "\x7f",
       4, 4, 3},                // code 127 is no blank
      {"a\xc3\xa9 ", 4, 3, 1},  // bytes above 127 count, as bytes
      {"abcdef", 3, 3, 1},      // only the given length is looked at
  };
  for (const Case& c : cases) {
    // Only the first len bytes are examined. For "  ab  " with length 6, the last non-blank is 'b'
    // at position 4 and the first is 'a' at position 3; both counts start at 1, and text that is
    // all blank gives 0.
    EXPECT_EQ(spectools::siglen(c.text, c.len), c.sig) << c.text;
    // lnonbl is expected to agree with siglen in every case.
    EXPECT_EQ(spectools::lnonbl(c.text, c.len), c.sig) << c.text;
    EXPECT_EQ(spectools::fnonbl(c.text, c.len), c.first) << c.text;
  }
}

TEST(ResultHooks, AcceptAndIgnore) {
  // Each name is passed with its length. The test only checks that these calls return.
  spectools::intout("PEAK1", 5, 1200);
  spectools::rlout("CENTROID20", 10, 1201.37f);
  SUCCEED();
}

}  // namespace
