// specview's small pieces: the JSON text of names of any bytes, the addresses --bind
// accepts, the token comparison, the hexadecimal names.
#include "specview/hex.h"
#include "specview/json.h"
#include "specview/options.h"
#include "specview/token.h"

namespace {

using namespace specview;

TEST(JsonText, KeepsUtf8EscapesMarkupAndReplacesInvalidBytes) {
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD, for each byte that is not UTF-8
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"Cs-137", "\"Cs-137\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"a\"b\\c\nd\te\re\x01\x7f", "\"a\\\"b\\\\c\\nd\\te\\re\\u0001\\u007f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"" + bad + "\""},
      {"\xc0\xaf", "\"" + bad + bad + "\""},               // overlong '/'
      {"\xed\xa0\x80", "\"" + bad + bad + bad + "\""},      // a surrogate
      {"\xf4\x90\x80\x80", "\"" + bad + bad + bad + bad + "\""},  // beyond U+10FFFF
      {"\xe2\x82", "\"" + bad + bad + "\""},               // cut short
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  // Streaming `want` into the failure message identifies which case of the table failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(json_text(in), want) << want;
}

TEST(Hex, RoundTripsEveryByteAndRefusesWhatIsNotHex) {
  std::string all;
  // All 256 byte values, including NUL and those above 0x7f that are negative as a signed char,
  // must survive the round trip.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(from_hex(to_hex(all)), all);
  EXPECT_EQ(to_hex("<a"), "3c61");
  // Input accepts upper-case digits, while to_hex writes lower case ("<a" gives "3c61" one way and
  // "3C61" decodes back).
  EXPECT_EQ(from_hex("3C61"), "<a");
  // An odd length, a non-hex digit or a leading space each give nullopt, never a partly decoded
  // string.
  for (const char* bad : {"3", "3g", "zz", "3c6", " 3c"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

TEST(BindAddress, LoopbackNetworkOrInvalid) {
  const std::pair<const char*, Reach> cases[] = {
      {"127.0.0.1", Reach::kLoopback}, {"127.1.2.3", Reach::kLoopback},
      {"::1", Reach::kLoopback},       {"localhost", Reach::kLoopback},
      {"0.0.0.0", Reach::kNetwork},    {"192.168.1.5", Reach::kNetwork},
      {"::", Reach::kNetwork},         {"::ffff:127.0.0.1", Reach::kNetwork},
      {"example.com", Reach::kInvalid}, {"127.0.0.1 ", Reach::kInvalid},
      {"", Reach::kInvalid},
  };
  for (const auto& [address, reach] : cases) EXPECT_EQ(classify_address(address), reach) << address;
}

TEST(Token, RandomAndComparedWhole) {
  const std::string a = make_token(), b = make_token();
  // A token is 64 characters long, and two calls give different tokens.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  EXPECT_FALSE(same_token(b, a));
  // Equality needs equal length: a one-character-short prefix or a one-character extension fails,
  // and two empty strings never match.
  EXPECT_FALSE(same_token(a.substr(0, 63), a));
  EXPECT_FALSE(same_token(a + "0", a));
  EXPECT_FALSE(same_token("", ""));
}

}  // namespace
