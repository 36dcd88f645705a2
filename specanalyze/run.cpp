/*
 * Runs the whole analysis. It reads the options, loads the nuclide library, builds the shared
 * analysis context and run settings, then hands every named spectrum to run_parallel. Each worker
 * first calls connect, which opens the store and reads the efficiency curve into its own copy of
 * the context. It then calls work per spectrum, which either takes a kept result from the resume
 * folder or analyses the spectrum and renders every asked output. The parent prints the text
 * reports in command-line order and writes the JSON, CSV and HTML files only when every spectrum
 * came back.
 */
#include "specanalyze/run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdint>

#include "analysis/report.h"
#include "analysis/search.h"
#include "specanalyze/analyze.h"
#include "specanalyze/options.h"
#include "specanalyze/resume.h"
#include "specanalyze/workers.h"
#include "spectools/atomicfile.h"
#include "spectools/version.h"
#include "store/client.h"
#include "store/records.h"

namespace specanalyze {

namespace {

// Every fatal error goes through here, so its return value 2 is the failure status of the exit
// code.
int fail(const std::string& message) {
  std::fprintf(stderr, "specanalyze: %s\n", message.c_str());
  return 2;
}

// Returns empty on success. Otherwise it returns the store's own error text, with its length
// clamped to the buffer.
std::string connect_store() {
  int32_t status = 0;
  store::sexpt(status);
  if (status == 0) return {};
  char text[store::kErrorTextLength];
  int32_t len = 0;
  store::serror(text, len);
  return "cannot open the store: " +
         std::string(
             text, static_cast<std::size_t>(std::clamp<int32_t>(len, 0, store::kErrorTextLength))) +
         " (SPECSTORE names it; make one with specstore create)";
}

// One line saying how a spectrum ended.
std::string summary_line(const analysis::report::SpectrumReport& r) {
  if (r.failed) return r.name + ": failed: " + r.error;
  std::string ids;
  for (const auto& n : r.nuclides)
    if (n.identified) ids += (ids.empty() ? "" : " ") + n.name;
  // A peak counts as unidentified when it has no label; the nuclides listed are only those marked
  // identified, in report order.
  std::size_t unidentified = 0;
  for (const auto& p : r.peaks) unidentified += p.labels.empty();
  return r.name + ": " + std::to_string(r.peaks.size()) + " peaks (" +
         std::to_string(unidentified) +
         " unidentified), nuclides: " + (ids.empty() ? "none" : ids) +
         (r.warnings.empty() ? "" : ", " + std::to_string(r.warnings.size()) + " warnings");
}

}  // namespace

int run(int argc, char** argv) {
  Options opt;
  std::string error;
  if (!parse_options(argc, argv, opt, error)) return fail(error);
  if (opt.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  analysis::NuclideLibrary library;
  if (!analysis::load_library(opt.library, library, error))
    return fail("nuclide library: " + error);
  Context ctx;
  if (!make_context(library, opt.nuclides, opt.shield, ctx, error)) return fail(error);
  // A width given on the command line overrides the one make_context chose; without --fwhm the
  // context's choice stays.
  if (opt.fwhm > 0.0) {
    ctx.width.source =
        opt.fwhm_kev ? analysis::search::WidthSource::kKeV : analysis::search::WidthSource::kChannels;
    ctx.width.fwhm = opt.fwhm;
  }
  ctx.identify.k = opt.match;
  ctx.engine =
      opt.engine == "poisson" ? analysis::Objective::kPoisson : analysis::Objective::kChisq;

  // These settings are fixed before any worker starts and feed both the resume key and the JSON
  // and HTML records.
  analysis::report::RunSettings settings;
  settings.program_version = spectools::version();
  settings.engine = opt.engine;
  settings.k = ctx.identify.k;
  settings.significance = ctx.identify.significance;
  settings.search_significance = ctx.search_significance;
  settings.efficiency_curve = opt.efficiency;
  settings.nuclides = opt.nuclides;
  settings.library_dir = library.dir();
  settings.library_version = library.version();
  settings.identify = ctx.identify;

  // Made before any analysis, so an unusable folder fails the run at once instead of after all the
  // spectra.
  if (!opt.csv_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.csv_dir, ec);
    if (ec || !std::filesystem::is_directory(opt.csv_dir))
      return fail("--csv: cannot make the folder '" + opt.csv_dir + "': " + ec.message());
  }

  int jobs = opt.jobs;
  // sysconf returns -1 when the count is unknown, hence the lower bound of one job.
  if (jobs <= 0) jobs = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  // On a terminal a bar replaces the per-spectrum lines, so failed spectra have their lines
  // printed again after the run.
  const bool bar = ::isatty(STDERR_FILENO) == 1;
  std::size_t finished = 0;
  const std::size_t total = opt.names.size();
  // Called in the parent as each result arrives, in arrival order rather than list order. The bar
  // fills width*finished/total marks: 7 of 20 spectra gives 10 of 30.
  auto progress = [&](std::size_t, const Pieces& p) {
    ++finished;
    if (bar) {
      const int width = 30;
      const int filled = static_cast<int>(width * finished / total);
      std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled, "##############################",
                   width - filled, "", finished, total);
      if (finished == total) std::fputc('\n', stderr);
    } else {
      std::fprintf(stderr, "%s\n", p.line.c_str());
    }
    std::fflush(stderr);
  };
  // The key is built even without --resume, but it is used only when a folder was named.
  ResumeFolder resume(opt.resume, resume_key(opt, settings));
  if (!opt.resume.empty() && !resume.prepare(error)) return fail(error);
  std::string curve_text;  // the stored efficiency curve a worker uses (set by connect)
  // Runs in a worker process for spectrum i. A kept result that take accepts is returned as it is,
  // without analysis; a note about a rejected one goes to standard error.
  auto work = [&](std::size_t i) {
    std::string note;
    if (!opt.resume.empty()) {
      Pieces kept;
      if (resume.take(i, opt.names[i], curve_text, kept, note)) return kept;
      if (!note.empty()) std::fprintf(stderr, "specanalyze: %s\n", note.c_str());
    }
    const analysis::report::SpectrumReport r = analyze_spectrum(opt.names[i], ctx);
    Pieces p;
    // 0 means clean, 1 means with warnings, 2 means failed; the exit status is the maximum over
    // all spectra.
    p.status = r.failed ? 2 : r.warnings.empty() ? 0 : 1;
    p.text = analysis::report::text_report(r);
    if (!opt.json.empty()) p.json = analysis::report::json_spectrum(r);
    if (!opt.csv_dir.empty()) {
      p.csv_peaks = analysis::report::csv_peaks_rows(r);
      p.csv_nuclides = analysis::report::csv_nuclides_rows(r);
    }
    // Sections are numbered from 1 by place in this run's list of names.
    if (!opt.html.empty()) p.html = analysis::report::html_section(r, static_cast<int>(i) + 1);
    p.line = summary_line(r);
    // Failed spectra are never kept, so a rerun retries them. A spectrum whose result cannot be
    // kept is raised to at least status 1.
    if (!opt.resume.empty() && p.status < 2 && !resume.keep(i, opt.names[i], p, note)) {
      std::fprintf(stderr, "specanalyze: %s\n", note.c_str());
      p.status = std::max(p.status, 1);
    }
    std::fflush(stderr);
    return p;
  };
  std::vector<Pieces> pieces;
  // Each worker connects to the store itself and reads the efficiency curve there.
  auto connect = [&]() -> std::string {
    std::string why = connect_store();
    if (!why.empty() || opt.efficiency.empty()) return why;
    store::EfficiencyCurve stored;
    if (store::read_efficiency_curve(opt.efficiency, stored) != 0)
      return "--efficiency: no efficiency curve '" + opt.efficiency +
             "' in the store (speccal show lists them; speccal efficiency makes one)";
    std::string bad;
    if (!analysis::efficiency_curve_from_json(stored.json, ctx.curve, bad))
      return "--efficiency: curve '" + opt.efficiency + "' cannot be read: " + bad;
    // ctx and curve_text change only in the worker process that called connect; the parent's
    // settings keep just the curve's name.
    ctx.has_curve = true;
    curve_text = stored.json;
    return {};
  };
  // Afterwards pieces has one entry per name, filled even for spectra that never came back.
  const bool all_ran = run_parallel(total, jobs, connect, work, progress, pieces, error);

  int status = 0;
  std::vector<std::string> json, html;
  std::string peaks = analysis::report::csv_peaks_header();
  std::string nuclides = analysis::report::csv_nuclides_header();
  for (std::size_t i = 0; i < total; ++i) {
    const Pieces& p = pieces[i];
    status = std::max(status, p.status);
    // A piece without text came from a worker that could not connect or never returned it; its
    // line holds the reason.
    if (!p.text.empty()) std::fputs(p.text.c_str(), stdout);
    else std::printf("Spectrum %s\n  failed: %s\n", opt.names[i].c_str(), p.line.c_str());
    if (p.status == 2 && bar) std::fprintf(stderr, "specanalyze: %s\n", p.line.c_str());
    json.push_back(p.json);
    html.push_back(p.html);
    peaks += p.csv_peaks;
    nuclides += p.csv_nuclides;
  }
  std::fflush(stdout);
  // fail prints the error and returns 2, which raises the status to failure.
  if (!all_ran) status = std::max(status, fail(error));
  auto write = [&](const std::string& path, const std::string& content) {
    std::string why;
    if (!spectools::write_atomically(path, content, why))
      status = std::max(status, fail("cannot write " + path + ": " + why));
  };
  // The combined files are written only when every spectrum ran, so a run that lost spectra does
  // not overwrite these files.
  if (all_ran) {
    if (!opt.json.empty()) write(opt.json, analysis::report::json_record(settings, json));
    if (!opt.csv_dir.empty()) {
      write((std::filesystem::path(opt.csv_dir) / "peaks.csv").string(), peaks);
      write((std::filesystem::path(opt.csv_dir) / "nuclides.csv").string(), nuclides);
    }
    if (!opt.html.empty()) write(opt.html, analysis::report::html_page(settings, html));
  }
  return status;
}

}  // namespace specanalyze
