// specview-analyze: the analysis of one spectrum for specview, in a process of its own so
// that specview can bound its time (and survive anything it does).
//
//   specview-analyze NAME_HEX [CURVE_HEX]
//
// NAME_HEX is the spectrum's name and CURVE_HEX the efficiency curve's (none when absent or
// empty), both as hexadecimal bytes. The store (SPECSTORE) is opened read-only. The
// analysis is specanalyze's, with specanalyze's default settings: the same per-spectrum
// pipeline (analyze_spectrum) and the same record functions, so that "record" below holds
// the bytes `specanalyze NAME --json FILE [--efficiency CURVE]` writes. On standard output:
//
//   {"record": <the record>, "fits": [{"first", "last", "model", "residuals"}, ...]}
//
// "fits" gives each region's fitted model and residuals per channel (empty arrays when the
// fit was not usable), which the record leaves out. Exit status 0 when the record was
// written (the analysis itself may have failed: the record says so), 2 otherwise with one
// line on standard error.
#include <cstdio>
#include <string>

#include "analysis/efficiency.h"
#include "analysis/nuclides.h"
#include "analysis/report.h"
#include "analysis/search.h"
#include "analysis/fluorescence.h"
#include "specanalyze/analyze.h"
#include "specview/hex.h"
#include "specview/readonly_store.h"
#include "spectools/version.h"
#include "store/client.h"
#include "store/records.h"
#include "store/sqlite_store.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "specview-analyze: %s\n", message.c_str());
  return 2;
}

std::string store_error() {
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  return std::string(text, static_cast<std::size_t>(len < 0 ? 0 : len));
}

// The fitted model and residuals of every region, as a JSON array.
std::string fits_json(const analysis::report::SpectrumReport& r) {
  using analysis::report::json_number;
  std::string o = "[";
  for (std::size_t i = 0; i < r.regions.size(); ++i) {
    const auto& g = r.regions[i];
    o += i ? ",\n" : "\n";
    o += "{\"first\": " + std::to_string(g.lo) + ", \"last\": " + std::to_string(g.hi) +
         ", \"model\": [";
    for (std::size_t j = 0; j < g.model.size(); ++j) o += (j ? "," : "") + json_number(g.model[j]);
    o += "], \"residuals\": [";
    for (std::size_t j = 0; j < g.residuals.size(); ++j)
      o += (j ? "," : "") + json_number(g.residuals[j]);
    o += "]}";
  }
  return o + "]";
}

int analyze(const std::string& name, const std::string& curve) {
  specview::use_read_only_client(store::store_path());

  // The context specanalyze's run builds for NAME [--efficiency CURVE] with every other
  // option at its default (the whole library, chisq engine, match window 3).
  analysis::NuclideLibrary library;
  std::string error;
  if (!analysis::load_library("", library, error)) return fail("nuclide library: " + error);
  specanalyze::Context ctx;
  if (!specanalyze::make_context(library, {}, {analysis::kDefaultShield}, ctx, error))
    return fail(error);
  ctx.identify.k = 3.0;
  ctx.engine = analysis::Objective::kChisq;

  analysis::report::RunSettings settings;
  settings.program_version = spectools::version();
  settings.engine = "chisq";
  settings.k = ctx.identify.k;
  settings.significance = ctx.identify.significance;
  settings.search_significance = ctx.search_significance;
  settings.efficiency_curve = curve;
  settings.library_dir = library.dir();
  settings.library_version = library.version();
  settings.identify = ctx.identify;

  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) return fail("cannot open the store: " + store_error());
  if (!curve.empty()) {
    store::EfficiencyCurve stored;
    if (store::read_efficiency_curve(curve, stored) != 0)
      return fail("no efficiency curve '" + curve + "' in the store");
    if (!analysis::efficiency_curve_from_json(stored.json, ctx.curve, error))
      return fail("efficiency curve '" + curve + "' cannot be read: " + error);
    ctx.has_curve = true;
  }
  const analysis::report::SpectrumReport r = specanalyze::analyze_spectrum(name, ctx);
  const std::string out = "{\"record\": " +
                          analysis::report::json_record(settings, {analysis::report::json_spectrum(r)}) +
                          ", \"fits\": " + fits_json(r) + "}\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return fail("cannot write the result");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3)
    return fail("usage: specview-analyze NAME_HEX [CURVE_HEX] (started by specview)");
  const auto name = specview::from_hex(argv[1]);
  const auto curve = specview::from_hex(argc == 3 ? argv[2] : "");
  if (!name || !curve) return fail("the name and the curve are hexadecimal bytes");
  return analyze(*name, *curve);
}
