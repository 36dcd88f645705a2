// specstore copy: a whole experiment from one store to another (file to server and back).
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "specstore/cli.h"
#include "specstore/open.h"
#include "store/sqlite_store.h"

namespace specstore {

namespace {

bool same_real(double a, double b) {
  // Compares bit patterns: two NaNs of the same pattern (unknown times) count as equal, while 0.0
  // and -0.0 differ.
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// What differs between two records of one spectrum ("" when nothing).
std::string difference(const store::Record& a, const store::Record& b) {
  // Fields are checked in a fixed order, and only the first difference found is named.
  if (a.name != b.name) return "name";
  if (a.title != b.title) return "title";
  if (a.label != b.label) return "header text";
  if (a.extent.first != b.extent.first || a.extent.count != b.extent.count ||
      a.extent.first2 != b.extent.first2 || a.extent.count2 != b.extent.count2 ||
      a.extent.extra != b.extent.extra)
    return "extent";
  if (a.min != b.min || a.max != b.max) return "extremes";
  if (a.calibration != b.calibration) return "calibration";
  if (a.numbered != b.numbered) return "numbered calibrations";
  if (a.counts != b.counts) return "counts";
  const auto& p = a.acquisition;
  const auto& q = b.acquisition;
  if (!same_real(p.live_time, q.live_time) || !same_real(p.real_time, q.real_time) ||
      p.start != q.start || p.start_is_local != q.start_is_local || p.detector != q.detector ||
      p.geometry != q.geometry || p.detector_kind != q.detector_kind)
    return "acquisition";
  const auto& v = a.width;
  const auto& w = b.width;
  // The width fields are compared only when both sides have them.
  if (v.present != w.present) return "width calibration";
  if (v.present) {
    if (!same_real(v.a, w.a) || !same_real(v.b, w.b) || !same_real(v.c, w.c) || v.note != w.note)
      return "width calibration";
    for (size_t i = 0; i < 9; ++i)
      if (!same_real(v.covariance[i], w.covariance[i])) return "width calibration";
  }
  return {};
}

// A local exception type, so that the read-back catch below can tell this file's own failures from
// other errors.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// This check throws Failed, not Failure, so store errors during the read-back reach the catch that
// adds the "committed" note.
void check(int32_t status) {
  if (status != store::kOk) throw Failed(store::last_error());
}

}  // namespace

// Takes --replace as its only option and needs exactly two stores: the one to copy from, then the
// one to copy to. A bad argument list returns kExitUsage before any store is opened.
int cmd_copy(const std::vector<std::string>& args) {
  std::vector<std::string> where;
  bool replace = false;
  for (const std::string& a : args) {
    if (a == "--replace") replace = true;
    else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "specstore copy: unknown option '%s' (specstore copy --help)\n",
                   a.c_str());
      return kExitUsage;
    } else where.push_back(a);
  }
  if (where.size() != 2) {
    std::fprintf(stderr, "specstore copy: give the store to copy from and the store to copy to\n");
    return kExitUsage;
  }
  // Messages use these names from store::redact_conninfo, never the raw arguments.
  const std::string from_name = store::redact_conninfo(where[0]),
                    to_name = store::redact_conninfo(where[1]);
  try {
    const auto from = make_store(where[0]);
    const auto to = make_store(where[1]);
    check(from->connect());
    if (to->connect() != store::kOk)
      throw Failed(store::last_error() +
                   " (make the store to copy to first: SPECSTORE=... specstore create)");
    std::vector<store::Record> spectra;
    check(from->list(spectra));
    std::vector<std::string> curves;
    check(from->curve_names(curves));
    // Without --replace, any spectrum or curve name already in TO stops the copy here, before
    // anything is written.
    if (!replace) {
      for (const store::Record& r : spectra) {
        store::Ident id;
        if (to->find(r.name, id) == store::kOk)
          throw Failed(to_name + " holds a spectrum '" + r.name + "' already (use --replace)");
      }
      for (const std::string& c : curves) {
        store::EfficiencyCurve e;
        if (to->get_curve(c, e) == store::kOk)
          throw Failed(to_name + " holds an efficiency curve '" + c + "' already (use --replace)");
      }
      to->release();
    }
    // One transaction of TO: a copy that fails half-way leaves TO as it was.
    check(to->begin());
    try {
      for (const store::Record& listed : spectra) {
        store::Record r;
        // Each listed record is used only for its serial, and the full record is loaded again from
        // FROM.
        check(from->load(store::ident_of(listed.serial), r, true));
        check(to->store(r, replace));
      }
      for (const std::string& c : curves) {
        store::EfficiencyCurve e;
        check(from->get_curve(c, e));
        check(to->put_curve(e, replace));
      }
      // The commit sits inside the try, so a commit that fails is also rolled back.
      check(to->commit());
    } catch (...) {
      // Rolls back and rethrows, so the outer catch reports the original error.
      to->rollback();
      throw;
    }
    // Read back and compare everything. The copy is committed by now: a failure here (the
    // server stopping, a read that fails) must not read as "nothing was copied".
    try {
      for (const store::Record& listed : spectra) {
        store::Record a, b;
        check(from->load(store::ident_of(listed.serial), a, true));
        store::Ident id;
        // Looked up by name in TO, because the copy's ident there need not equal FROM's serial.
        check(to->find(a.name, id));
        check(to->load(id, b, true));
        const std::string d = difference(a, b);
        if (!d.empty())
          throw Failed("spectrum '" + a.name + "' differs in " + to_name + " after the copy (" + d +
                       ")");
      }
      for (const std::string& c : curves) {
        store::EfficiencyCurve a, b;
        check(from->get_curve(c, a));
        check(to->get_curve(c, b));
        // Curves are compared by their json text only.
        if (a.json != b.json)
          throw Failed("efficiency curve '" + c + "' differs in " + to_name + " after the copy");
      }
    } catch (const Failed& e) {
      throw Failed("copied " + std::to_string(spectra.size()) + " spectra and " +
                   std::to_string(curves.size()) + " efficiency curves to " + to_name +
                   " (committed), but reading them back to check them failed: " + e.what() +
                   "; run 'specstore check' on " + to_name + " once it can be reached");
    }
    std::printf(
        "copied %zu spectra and %zu efficiency curves from %s to %s; each read back and found equal\n",
        spectra.size(), curves.size(), from_name.c_str(), to_name.c_str());
    // A success line that could not be written ends with kExitFailure, not kExitOk.
    if (std::fflush(stdout) != 0) throw Failed("cannot write standard output");
    return kExitOk;
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "specstore copy: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace specstore
