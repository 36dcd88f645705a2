// A spectrum name that is not UTF-8 text (bytes of a Latin-1 file name) is shown escaped in
// the JSON record (\u00XX, the record stays valid JSON) and in the HTML page (&#xXX;).
#include "fixture.h"

namespace specanalyze_test {
namespace {

class Names : public Store {};

TEST_F(Names, BytesThatAreNotUtf8AreEscapedInRecords) {
  const std::string name = "caf\xE9-\xC3\xA9";  // a Latin-1 byte, then a UTF-8 character
  ASSERT_EQ(specstore({"synth", name, "--channels", "1024", "--peak", "500:5000:3", "--background",
                       "10"})
                .status,
            0);
  const RunResult r =
      specanalyze({name, "-j", "1", "--json", path("r.json"), "--html", path("r.html")});
  ASSERT_LE(r.status, 1) << r.err;
  const std::string text = testsupport::read_file(path("r.json"));
  EXPECT_NE(text.find("\"name\": \"caf\\u00e9-\xC3\xA9\""), std::string::npos);
  const json j = json::parse(text);  // valid JSON (raw 0xE9 would not be)
  EXPECT_EQ(j["spectra"][0]["name"].get<std::string>(), "caf\xC3\xA9-\xC3\xA9");
  const std::string html = testsupport::read_file(path("r.html"));
  EXPECT_NE(html.find("caf&#xE9;-\xC3\xA9"), std::string::npos);
  EXPECT_EQ(html.find("caf\xE9"), std::string::npos);
}

}  // namespace
}  // namespace specanalyze_test
