// specstore upgrade: brings a store to the current layout.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

const char* const kUpgradeHelp =
    "usage: specstore upgrade\n"
    "Brings a store made by an earlier version of the programs to the current layout, in\n"
    "one transaction, so that it can keep acquisitions, width calibrations and efficiency\n"
    "curves, and gives every spectrum stored without checksums its checksums (a spectrum\n"
    "whose counts disagree with its extent is named and left without). A store of an\n"
    "earlier version is read and written as before without it.\n";

int cmd_upgrade(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("upgrade takes no arguments");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  int32_t from = 0;
  int64_t sealed = 0;
  std::vector<std::string> skipped;
  // upgrade reports the layout version it found, how many spectra received checksums, and the
  // reasons why others were left without.
  check(db.upgrade(from, sealed, skipped));
  // When the layout found equals the current one, the store is reported as already current. The
  // count of spectra given checksums is still printed on the same line.
  if (from == db.current_version())
    out("store " + db.where() + " has layout version " + std::to_string(from) + " already");
  else
    out("upgraded store " + db.where() + " from layout version " + std::to_string(from) + " to " +
        std::to_string(db.current_version()));
  // The suffix chooses "spectrum" for a count of 1 and "spectra" for any other count, including 0.
  out("; checksums given to " + std::to_string(sealed) + " spectr" + (sealed == 1 ? "um" : "a") +
      "\n");
  for (const std::string& why : skipped)
    std::fprintf(stderr, "specstore upgrade: left without checksums: %s\n", one_line(why).c_str());
  return kExitOk;
}

}  // namespace specstore
