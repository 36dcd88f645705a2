// The renderings of one small analysis, compared to the character: the readable table,
// the JSON object, the CSV rows; the HTML page's structure and escaping.
#include "analysis/report.h"

#include <gtest/gtest.h>

namespace {

using namespace analysis::report;
using analysis::identify::Explanation;
using analysis::identify::Label;

// Two peaks of a calibrated spectrum with a live time: Cs-137's line, and one that nothing
// explains; Cs-137 identified, Co-60 looked for and not found.
SpectrumReport fixture() {
  // Every field of this fixture is checked character by character in the tests below, so changing
  // a value means updating the expected table, JSON, CSV and HTML strings together.
  SpectrumReport s;
  // The comma in the name forces CSV quoting ("\"ge,1\"" in the rows), and the title's quotes and
  // angle brackets test JSON escaping and HTML entities.
  s.name = "ge,1";
  s.title = "a \"quoted\" <title>";
  s.first_channel = 0;
  s.counts = {1, 10, 100, 10, 1, 0, 0, 2, 20, 2};
  s.calibrated = true;
  // Energy is 0.5 keV per channel, so channel 1323.3125 +/- 0.0125 matches the energy 661.65625
  // +/- 0.00625 set below; the report prints the given energies and does not recompute them.
  s.calibration = {0.0, 0.5, 0.0, 0.0};
  // Rates are areas over this live time: 40000/100 = 400 and 201.25/100 = 2.0125; for the second
  // peak 300 gives 3 and 25.5 gives 0.255.
  s.live_time_s = 100.0;
  s.start = "2019-07-04T10:11:12Z";
  s.width_source = "given";
  PeakRow a;
  a.channel = {1323.3125, 0.0125};
  a.has_energy = true;
  // The text table rounds each value to the last decimal of its rounded uncertainty: 0.00625 shows
  // as 0.0063, so 661.65625 shows as 661.6562.
  a.energy = {661.65625, 0.00625};
  a.fwhm = {1.5, 0.03125};
  a.area = {40000.0, 201.25};
  a.rate = {400.0, 2.0125};
  // The second peak is copied from this one, so both peaks report region 0 in the JSON and CSV.
  a.region = 0;
  Label l;
  l.kind = Explanation::kNuclideLine;
  l.nuclide = "Cs-137";
  l.line_energy_keV = 661.657;
  l.text = "Cs-137 661.7 keV";
  // A share of 1.0 is printed as "share": 1 in the JSON, because json_number drops a trailing
  // ".0".
  l.share = 1.0;
  a.labels = {l};
  // Copying keeps fwhm, has_energy and region. Clearing the labels makes this the "unidentified"
  // row in every rendering, with "identified": false and empty CSV assignment fields.
  PeakRow b = a;
  b.channel = {2000.5, 0.25};
  b.energy = {1000.25, 0.125};
  b.area = {300.0, 25.5};
  b.rate = {3.0, 0.255};
  b.labels.clear();
  s.peaks = {a, b};
  RegionRow r;
  r.lo = 0;
  r.hi = 4;
  r.fit_code = "converged";
  r.chisq_per_dof = 1.25;
  // The model equals counts[0..4] and the residuals are zero, which are the data behind the HTML
  // region plot and residual polyline checked below.
  r.model = {1, 10, 100, 10, 1};
  r.residuals = {0, 0, 0, 0, 0};
  s.regions = {r};
  NuclideRow cs;
  cs.name = "Cs-137";
  cs.identified = true;
  cs.key_energy_keV = 661.657;
  // One matched line with single_line set gives "its only line" in the table. required and found
  // stay at their defaults and render as 0.
  cs.lines_matched = 1;
  cs.single_line = true;
  // The scale appears only in the JSON, as "uncertainty_scale"; the unscaled Co-60 row renders it
  // as 1.
  cs.scale = 1.5;
  cs.quantity = "decay rate";
  cs.unit = "1/s";
  cs.value = {470.0, 2.5};
  NuclideRow co;
  co.name = "Co-60";
  // With no value set, Co-60 gets null in the JSON value and empty CSV value fields. The text
  // table shows the reason and the detection limit, but not the decision threshold.
  co.reason = "key line not found";
  co.key_energy_keV = 1332.492;
  co.quantity = "decay rate";
  co.unit = "1/s";
  co.decision_threshold = 0.5;
  co.detection_limit = 1.25;
  s.nuclides = {cs, co};
  // A 1x1 matrix: 6.25 is 2.5 squared, the Cs-137 uncertainty. The JSON labels it with the
  // identified nuclide only and uses the unit 1/s^2.
  s.covariance = {{6.25}};
  // These three fields produce the last line of the text report and the "joint_fit" member of the
  // JSON.
  s.joint_fitted = true;
  s.joint_dof = 2;
  s.joint_chisq_per_dof = 2.25;
  return s;
}

TEST(Report, TextTable) {
  // A nuclide of several lines with none besides its key line expected above the detection
  // limit (a series member beside its partners) says so, not "0 of 0 expected".
  SpectrumReport member = fixture();
  // Giving a series and clearing single_line switches the wording from "its only line" to the
  // detection-limit phrase, and fills the series column in place of "-".
  member.nuclides[0].single_line = false;
  member.nuclides[0].series = "Th-232 series";
  const std::string text = text_report(member);
  EXPECT_NE(
      text.find("    Cs-137    Th-232 series  decay rate = 470.0 +/- 2.5 1/s  (key line 661.7 keV, "
                "no other line expected above the detection limit)\n"),
      std::string::npos)
      << text;
  // lines_matched is 1 while required and found are 0, which is exactly the case that must not
  // print as "0 of 0".
  EXPECT_EQ(text.find("0 of 0"), std::string::npos);
  EXPECT_EQ(
      text_report(fixture()),
      "Spectrum ge,1  a \"quoted\" <title>\n"
      "  channels 0 to 9, energy calibrated, live time 100 s\n"
      "  peak width: given\n"
      "  Peaks (2)\n"
      "     #  energy/keV             fwhm/keV           area/counts            rate/(1/s)           assignment\n"
      "     1  661.6562 +/- 0.0063    1.500 +/- 0.031    40000 +/- 201          400.0 +/- 2.0        Cs-137 661.7 keV\n"
      "     2  1000.25 +/- 0.12       1.500 +/- 0.031    300 +/- 26             3.00 +/- 0.26        unidentified\n"
      "  Nuclides (1 identified)\n"
      "    Cs-137    -              decay rate = 470.0 +/- 2.5 1/s  (key line 661.7 keV, its only line)\n"
      "    Co-60     -              not identified: key line not found; detection limit 1.25 1/s\n"
      "  joint fit of the nuclides: chi2/dof 2.25 for 2 dof\n");
  // In a default report with only failed and error set, the text stops after the failure line,
  // with no channel, peak or nuclide sections.
  SpectrumReport failed;
  failed.name = "x";
  failed.failed = true;
  failed.error = "no such spectrum: 'x'";
  EXPECT_EQ(text_report(failed), "Spectrum x\n  failed: no such spectrum: 'x'\n");
}

TEST(Report, JsonObjectAndRecord) {
  // The object is indented four spaces and has no trailing newline. Unset real_time renders as
  // null.
  EXPECT_EQ(
      json_spectrum(fixture()),
      "    {\n"
      "      \"name\": \"ge,1\",\n"
      "      \"title\": \"a \\\"quoted\\\" <title>\",\n"
      "      \"status\": \"ok\",\n"
      "      \"error\": null,\n"
      "      \"channels\": {\"first\": 0, \"count\": 10},\n"
      "      \"calibration\": {\"unit\": \"keV\", \"coefficients\": [0, 0.5, 0, 0]},\n"
      "      \"live_time\": {\"value\": 100, \"unit\": \"s\"},\n"
      "      \"real_time\": null,\n"
      "      \"start\": \"2019-07-04T10:11:12Z\",\n"
      "      \"start_is_local\": false,\n"
      "      \"joint_fit\": {\"chisq_per_dof\": 2.25, \"dof\": 2},\n"
      "      \"width_source\": \"given\",\n"
      "      \"peaks\": [\n"
      "        {\"channel\": {\"value\": 1323.3125, \"uncertainty\": 0.0125, \"unit\": \"channel\"}, "
      "\"energy\": {\"value\": 661.65625, \"uncertainty\": 0.00625, \"unit\": \"keV\"}, "
      "\"fwhm\": {\"value\": 1.5, \"uncertainty\": 0.03125, \"unit\": \"keV\"}, "
      "\"area\": {\"value\": 40000, \"uncertainty\": 201.25, \"unit\": \"counts\"}, "
      "\"rate\": {\"value\": 400, \"uncertainty\": 2.0125, \"unit\": \"1/s\"}, \"region\": 0, "
      "\"identified\": true, \"assignments\": [{\"kind\": \"nuclide\", \"nuclide\": \"Cs-137\", "
      "\"line_energy\": {\"value\": 661.657, \"unit\": \"keV\"}, \"text\": \"Cs-137 661.7 keV\", "
      "\"parents\": [], \"share\": 1}]},\n"
      "        {\"channel\": {\"value\": 2000.5, \"uncertainty\": 0.25, \"unit\": \"channel\"}, "
      "\"energy\": {\"value\": 1000.25, \"uncertainty\": 0.125, \"unit\": \"keV\"}, "
      "\"fwhm\": {\"value\": 1.5, \"uncertainty\": 0.03125, \"unit\": \"keV\"}, "
      "\"area\": {\"value\": 300, \"uncertainty\": 25.5, \"unit\": \"counts\"}, "
      "\"rate\": {\"value\": 3, \"uncertainty\": 0.255, \"unit\": \"1/s\"}, \"region\": 0, "
      "\"identified\": false, \"assignments\": []}\n"
      "      ],\n"
      "      \"regions\": [\n"
      "        {\"first\": 0, \"last\": 4, \"fit\": \"converged\", \"chisq_per_dof\": 1.25}\n"
      "      ],\n"
      "      \"nuclides\": [\n"
      "        {\"name\": \"Cs-137\", \"series\": null, \"identified\": true, \"reason\": null, "
      "\"key_line\": {\"value\": 661.657, \"unit\": \"keV\"}, \"lines\": {\"required\": 0, \"found\": 0, "
      "\"matched\": 1, \"single\": true}, \"quantity\": \"decay rate\", \"value\": {\"value\": 470, \"uncertainty\": 2.5, "
      "\"unit\": \"1/s\"}, \"uncertainty_scale\": 1.5, \"decision_threshold\": null, \"detection_limit\": null},\n"
      "        {\"name\": \"Co-60\", \"series\": null, \"identified\": false, \"reason\": \"key line not found\", "
      "\"key_line\": {\"value\": 1332.492, \"unit\": \"keV\"}, \"lines\": {\"required\": 0, \"found\": 0, "
      "\"matched\": 0, \"single\": false}, \"quantity\": \"decay rate\", \"value\": null, \"uncertainty_scale\": 1, \"decision_threshold\": "
      "{\"value\": 0.5, \"unit\": \"1/s\"}, \"detection_limit\": {\"value\": 1.25, \"unit\": \"1/s\"}}\n"
      "      ],\n"
      "      \"covariance\": {\"nuclides\": [\"Cs-137\"], \"unit\": \"1/s^2\", \"matrix\": [[6.25]]},\n"
      "      \"warnings\": []\n"
      "    }");
  // Only four settings are given; every other value under "settings" is what a default RunSettings
  // renders to. With no spectra the array is empty.
  RunSettings run;
  run.program_version = "0.1.0";
  run.engine = "chisq";
  run.library_dir = "/lib";
  run.library_version = "v";
  EXPECT_EQ(
      json_record(run, {}),
      "{\n  \"format\": \"specanalyze-record\",\n  \"format_version\": 1,\n"
      "  \"program\": \"specanalyze\",\n  \"version\": \"0.1.0\",\n  \"settings\": {\n"
      "    \"engine\": \"chisq\",\n"
      "    \"match_window\": {\"value\": 3, \"unit\": \"standard deviations\"},\n"
      "    \"acceptance\": {\"value\": 3, \"unit\": \"standard deviations\"},\n"
      "    \"search_threshold\": {\"value\": 0, \"unit\": \"standard deviations\"},\n"
      "    \"identification\": {\"width_fraction\": 0.1, \"required_factor\": 3, \"no_efficiency_margin\": 10, "
      "\"min_required\": {\"value\": 40, \"unit\": \"keV\"}, \"xray_width\": {\"value\": 0.2, \"unit\": \"keV\"}, "
      "\"annihilation_width\": {\"value\": 1.5, \"unit\": \"keV\"}, \"strong_line\": 0.05, "
      "\"calibration_allowance\": 0.15, \"single_line_significance\": 5},\n"
      "    \"efficiency_curve\": null,\n    \"nuclides\": [],\n"
      "    \"library\": {\"folder\": \"/lib\", \"version\": \"v\"}\n  },\n  \"spectra\": []\n}\n");
}

TEST(Report, JsonNumbersAndStrings) {
  struct Case {
    double v;
    const char* text;
  };
  // JSON has no NaN or infinity, so both become null; negative zero prints as "0", and 1e300 keeps
  // exponent form.
  for (const Case c : {Case{0.1, "0.1"}, Case{-0.0, "0"}, Case{1e300, "1e+300"}, Case{kNaN, "null"},
                       Case{1.0 / 0.0, "null"}, Case{661.657, "661.657"}})
    EXPECT_EQ(json_number(c.v), c.text) << c.v;
  EXPECT_EQ(json_string("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

TEST(Report, CsvRows) {
  EXPECT_EQ(
      csv_peaks_rows(fixture()),
      "\"ge,1\",1,1323.3125,0.0125,661.65625,0.00625,1.5,0.03125,keV,40000,201.25,400,2.0125,0,"
      "nuclide,Cs-137,661.657,Cs-137 661.7 keV\n"
      "\"ge,1\",2,2000.5,0.25,1000.25,0.125,1.5,0.03125,keV,300,25.5,3,0.255,0,unidentified,,,\n");
  // Identification prints as 1 or 0. Empty fields mark what a row lacks: thresholds for Cs-137,
  // value and uncertainty for Co-60, a reason for Cs-137.
  EXPECT_EQ(csv_nuclides_rows(fixture()),
            "\"ge,1\",Cs-137,,1,decay rate,470,2.5,1/s,,,661.657,0,0,1,\n"
            "\"ge,1\",Co-60,,0,decay rate,,,1/s,0.5,1.25,1332.492,0,0,0,key line not found\n");
}

TEST(Report, HtmlSectionEscapesAndHoldsThePlotsAndTables) {
  // The index 3 becomes the section id "spectrum-3".
  const std::string html = html_section(fixture(), 3);
  // rfind with start position 0 can match only at the beginning, so comparing the result to 0
  // checks that the section opens with this prefix.
  EXPECT_EQ(html.rfind("<section class=\"spectrum-report\" id=\"spectrum-3\">\n<h2>ge,1</h2>\n"
                       "<p class=\"title\">a &quot;quoted&quot; &lt;title&gt;</p>\n",
                       0),
            0u);
  // The HTML table rounds energy differently from the text table: 661.656 &plusmn; 0.006 rather
  // than 661.6562 +/- 0.0063.
  for (const char* part :
       {"<svg class=\"spectrum\"", "<svg class=\"region-plot\"", "<polyline class=\"residuals\"",
        "<table class=\"peaks\">", "<table class=\"nuclides\">", "<td>661.656 &plusmn; 0.006</td>",
        "<tr class=\"unidentified\"><td>2</td>"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  const std::string page = html_page(RunSettings{}, {html});
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  // The assembled page must contain no "http" text anywhere.
  EXPECT_EQ(page.find("http"), std::string::npos);
}

}  // namespace
