// specstore check: checks every spectrum against its checksums.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

const char* const kCheckHelp =
    "usage: specstore check\n"
    "Checks the whole store: the file, then every spectrum's counts and description\n"
    "against their checksums. One line a spectrum (ok, unverified for one stored before\n"
    "checksums, or damaged and what), then a summary. Exit status 1 when anything is\n"
    "damaged.\n";

int cmd_check(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("check takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  int64_t ok_count = 0, unverified = 0, damaged = 0;
  std::vector<std::string> file;
  check(db.quick_check(file));
  // The file counts as healthy only when quick_check returns exactly the one line "ok"; otherwise
  // every line is printed and the file counts as one damaged item.
  if (!(file.size() == 1 && file[0] == "ok")) {
    for (const std::string& line : file) out("file: " + one_line(line) + "\n");
    ++damaged;
  }
  // (A file store keeps checksums from layout version 2 on, the version that began to keep
  // acquisitions.)
  if (db.keeps() == store::AdminStore::Keeps::kNoAcquisition)
    out("store of layout version " + std::to_string(db.version()) +
        ": no checksums, its counts are unverified; specstore upgrade gives them\n");
  std::vector<uint32_t> serials;
  check(db.serials(serials));
  for (uint32_t serial : serials) {
    store::Record r;
    // The load status is checked by hand, not with check(). A damaged spectrum is reported and the
    // loop goes on; any other failure stops the whole check.
    const int32_t s = db.load(store::ident_of(serial), r, true);
    const store::Ident id = store::ident_of(serial);
    // A record without a name is shown by the two parts of its identifier.
    const std::string who =
        r.name.empty() ? "identifier " + std::to_string(id.n1) + "," + std::to_string(id.n2)
                       : one_line(r.name);
    std::string state;
    if (s == store::kDamaged) {
      state = "damaged: " + one_line(store::last_error());
    } else if (s != store::kOk) {
      throw Failure(store::last_error());
    } else {
      // A calibration text that decode cannot read throws Failure, and that spectrum counts as
      // damaged.
      try {
        decode(r.calibration, "calibration");
        for (const auto& [number, text] : r.numbered)
          decode(text, "calibration " + std::to_string(number));
        state = r.verified ? "ok" : "unverified (" + db.unverified_reason() + ")";
      } catch (const Failure& e) {
        state = std::string("damaged: ") + one_line(e.what());
      }
    }
    // Spectra are counted by the state text: "ok", anything starting "unverified", or else
    // damaged.
    if (state == "ok") ++ok_count;
    else if (state.starts_with("unverified")) ++unverified;
    else ++damaged;
    out(who + ": " + state + "\n");
    db.release();
  }
  out(std::to_string(serials.size()) + " spectra: " + std::to_string(ok_count) + " verified, " +
      std::to_string(unverified) + " unverified, " + std::to_string(damaged) + " damaged\n");
  if (damaged > 0) {
    // Standard output is flushed first, so the summary appears before the line on standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "specstore check: the store holds damage\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace specstore
