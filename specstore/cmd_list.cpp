// specstore list: one line a spectrum.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

// The help names the tab-separated fields in the order that the output line at the end of the loop
// writes them.
const char* const kListHelp =
    "usage: specstore list\n"
    "One line a spectrum, fields separated by a tab: name, extent (first..last channel,\n"
    "and x first..last row for a two-dimensional spectrum), calibrated or uncalibrated,\n"
    "title. A spectrum whose description, calibration or counts do not match their\n"
    "checksums is listed as damaged.\n";

int cmd_list(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("list takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  std::vector<store::Record> all;
  check(db.list(all));
  int64_t damaged = 0;
  for (store::Record& r : all) {
    std::string state;
    if (r.damage.empty()) {
      // The counts too: a spectrum is listed as good only when they match their checksums
      // (read one spectrum at a time, and let go at once).
      store::Record full;
      // A kDamaged status turns into damage text taken from the store's last error, so the
      // spectrum is still listed and counted. Any other failing status is thrown by check and ends
      // the listing.
      const int32_t s = db.load(store::ident_of(r.serial), full, true);
      if (s == store::kDamaged) r.damage = store::last_error();
      else check(s);
    }
    if (!r.damage.empty()) {
      state = "damaged";
    } else {
      try {
        // An empty decode result means uncalibrated. A Failure while decoding marks only the
        // calibration as damaged, and the spectrum keeps its line.
        state = decode(r.calibration, r.name) ? "calibrated" : "uncalibrated";
      } catch (const Failure&) {
        state = "damaged calibration";
      }
    }
    // This prefix test counts both "damaged" and "damaged calibration".
    if (state.starts_with("damaged")) ++damaged;
    out(one_line(r.name) + "\t" + extent_text(r.extent) + "\t" + state + "\t" + one_line(r.title) +
        "\n");
  }
  if (damaged > 0) {
    // Standard output is flushed first so that, when both streams go to one place, the summary
    // follows every listed line.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "specstore list: %lld damaged spectr%s: specstore check tells what is wrong\n",
                 static_cast<long long>(damaged), damaged == 1 ? "um" : "a");
    // Every spectrum is listed before the nonzero exit status reports the damage.
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace specstore
