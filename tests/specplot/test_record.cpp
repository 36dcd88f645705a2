// The fit record: the documented examples are valid against the schema, the reader takes
// from them what the picture needs, and a damaged or foreign record is refused by name.
#include "specplot/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run.h"
#include "schema_check.h"

namespace {

using nlohmann::json;

// SPECTOOLS_SOURCE_DIR is the source tree, so the schema is read from the same documentation
// directory as the examples.
json load_schema() {
  return json::parse(testsupport::read_file(std::string(SPECTOOLS_SOURCE_DIR) +
                                            "/docs/specfit-record.schema.json"));
}

// The ```json blocks of the record's documentation, in order.
std::vector<std::string> documented_examples() {
  const std::string md =
      testsupport::read_file(std::string(SPECTOOLS_SOURCE_DIR) + "/docs/specfit-record.md");
  std::vector<std::string> blocks;
  size_t pos = 0;
  // Each search starts where the previous block's closing fence ended, so a closing "```" is never
  // taken for an opening one.
  while ((pos = md.find("```json\n", pos)) != std::string::npos) {
    // 8 is the length of "```json\n", so the block starts on the line after the fence.
    pos += 8;
    const size_t end = md.find("```", pos);
    blocks.push_back(md.substr(pos, end - pos));
    pos = end + 3;
  }
  return blocks;
}

// Exactly two blocks are expected, a fit with peaks and a failed one, so an added or lost example
// is noticed.
TEST(SpecplotRecord, DocumentedExamplesAreValidAgainstTheSchema) {
  schemacheck::Validator v(load_schema());
  const auto examples = documented_examples();
  ASSERT_EQ(examples.size(), 2u);
  for (const std::string& text : examples) {
    const auto errors = v.validate(json::parse(text));
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
  }
}

// Each case changes one field of the first example, by JSON pointer, and expects its error among
// those the validator reports; other errors may come with it.
TEST(SpecplotRecord, SchemaRejectsWhatARecordMustNotHold) {
  schemacheck::Validator v(load_schema());
  const json good = json::parse(documented_examples()[0]);
  struct Case {
    const char* what;
    const char* pointer;
    json value;  // null json with erase = true removes the field
    bool erase;
    const char* error;
  };
  const Case cases[] = {
      {"missing completion", "/completion", nullptr, true, "/: missing completion"},
      {"a number as text", "/peaks/0/area/value", "49872.3", false,
       "/peaks/0/area/value: type is not [\"number\",\"null\"]"},
      {"an unknown nonfinite word", "/peaks/1/area/error_scaled_nonfinite", "NaN", false,
       "/peaks/1/area/error_scaled_nonfinite: matches 0 of the oneOf alternatives, not exactly 1"},
      {"a failure stage outside the list",
       "/completion/failure",
       {{"stage", "markers"}, {"message", "x"}},
       false,
       "/completion/failure: matches 0 of the oneOf alternatives, not exactly 1"},
      {"a completion code 3", "/completion/code", 3, false,
       "/completion/code: 3 is not one of [0,1,2,null]"},
      {"an identifier beyond 16 bits", "/spectrum/id/0", 40000, false,
       "/spectrum/id: matches 0 of the oneOf alternatives, not exactly 1"},
      {"an unknown field", "/peaks/0/height", 5, false, "/peaks/0/height: is not allowed here"},
  };
  // An error inside an element can surface at its container: 40000 at /spectrum/id/0 makes
  // /spectrum/id match none of its oneOf alternatives.
  for (const Case& c : cases) {
    json doc = good;
    const json::json_pointer p(c.pointer);
    // Erasing goes through the parent pointer, with the last token as the key. Assigning through
    // the full pointer replaces a value or, as for /peaks/0/height, adds a new field.
    if (c.erase) doc[p.parent_pointer()].erase(p.back());
    else doc[p] = c.value;
    const auto errors = v.validate(doc);
    EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end())
        << c.what << ": " << testing::PrintToString(errors);
  }
}

// Channel, energy, area and its error come unrounded from the first peak of the first example. The
// second example reads successfully yet carries no peaks, no background and empty units.
TEST(SpecplotRecord, ReaderTakesPeaksUnitsAndCurvesFromTheExample) {
  const auto r = specplot::parse_record(documented_examples()[0]);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.record.spectrum, "ge1");
  EXPECT_EQ(r.record.units, "keV");
  EXPECT_TRUE(r.record.background);
  EXPECT_TRUE(r.record.peak_fit);
  ASSERT_EQ(r.record.peaks.size(), 2u);
  const auto& p = r.record.peaks[0];
  EXPECT_EQ(p.number, 1);
  EXPECT_EQ(p.channel, 1000.39124);
  EXPECT_EQ(p.energy, 750.79346);
  EXPECT_EQ(p.area, 19918.113);
  EXPECT_EQ(p.area_error, 148.75659);

  const auto failed = specplot::parse_record(documented_examples()[1]);
  ASSERT_TRUE(failed.ok) << failed.error;
  EXPECT_TRUE(failed.record.peaks.empty());
  EXPECT_FALSE(failed.record.background);
  EXPECT_EQ(failed.record.units, "");
}

// Errors name the offending field by JSON pointer. The first text is 29 bytes long, so byte 30 is
// just past its end. The last case holds every field before /peaks, so its message is about peaks
// alone. Peak numbers must lie from 1 to 1000.
TEST(SpecplotRecord, ReaderRefusesDamagedOrForeignRecords) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"format\": \"specfit-record\", ", "not a JSON document (byte 30)"},
      {"[1, 2]", "the record is not an object"},
      {"{\"format\": \"other\"}", "/format is not \"specfit-record\": not a fit record"},
      {"{\"format\": \"specfit-record\", \"format_version\": 2}",
       "/format_version is not 1: a record format this program does not read"},
      {"{\"format\": \"specfit-record\", \"format_version\": 1, \"spectrum\": {\"name\": 5}}",
       "/spectrum/name is not a text"},
      {"{\"format\": \"specfit-record\", \"format_version\": 1, \"spectrum\": {\"name\": \"a\"}, "
       "\"calibration\": null, \"background\": null, \"peak_fit\": null, \"peaks\": [{\"number\": 0}]}",
       "/peaks/0/number is not a peak number from 1 to 1000"},
      {"{\"format\": \"specfit-record\", \"format_version\": 1, \"spectrum\": {\"name\": \"a\"}, "
       "\"calibration\": null, \"background\": null, \"peak_fit\": null, \"peaks\": [{\"number\": 1, "
       "\"centroid_channel\": {\"value\": \"x\"}}]}",
       "/peaks/0/centroid_channel/value is not a number or null"},
      {"{\"format\": \"specfit-record\", \"format_version\": 1, \"spectrum\": {\"name\": \"a\"}, "
       "\"calibration\": null, \"background\": null, \"peak_fit\": null}",
       "/peaks is missing"},
  };
  for (const Case& c : cases) {
    const auto r = specplot::parse_record(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

}  // namespace
