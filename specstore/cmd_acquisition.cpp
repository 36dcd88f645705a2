// specstore acquisition: sets a spectrum's acquisition values.
#include "specstore/command.h"

#include <utility>

#include "specstore/open.h"

namespace specstore {

// Values not given keep what the store holds; the merge happens in cmd_acquisition's transaction.
const char* const kAcquisitionHelp =
    "usage: specstore acquisition NAME [--live S] [--real S] [--start T] [--detector TEXT]\n"
    "                             [--geometry TEXT] [--detector-kind KIND]\n"
    "Sets any of a spectrum's acquisition values; the others stay as they are.\n"
    "  --live S, --real S   live and real time in seconds (live not above real)\n"
    "  --start T            start of acquisition, e.g. 2019-07-04T10:11:12Z (UTC),\n"
    "                       2019-07-04T12:11:12+02:00 (kept in UTC) or 2019-07-04T12:11:12\n"
    "                       (a local time without zone, kept as given)\n"
    "  --detector TEXT, --geometry TEXT   free texts\n"
    "  --detector-kind KIND hpge or scintillator (unknown clears it): the analysis takes\n"
    "                       the typical resolution of the kind when the spectrum shows no\n"
    "                       width, and speccal fwhm fits a scintillator's width from one or\n"
    "                       two lines. Import guesses it where the file says so (an N42\n"
    "                       detector kind or type, a title naming CsI, NaI, LaBr, HPGe...).\n";

int cmd_acquisition(const std::vector<std::string>& a) {
  ArgWalk w(a, "acquisition");
  std::optional<std::string> name, detector, geometry, kind;
  std::optional<double> live, real;
  // Holds what parse_start returns: the time text and the flag that is stored as start_is_local.
  std::optional<std::pair<std::string, bool>> start;
  // Reads the option's value, parses it as a double and refuses a negative one, so "--live -3"
  // fails as a usage error before the store is opened.
  const auto time = [&](const std::string& option) {
    const std::string& text = w.value(option);
    const double v = number<double>(option, text);
    if (v < 0) throw Usage(option + ": " + squote(text) + " is negative");
    return v;
  };
  while (!w.done()) {
    const std::string& arg = w.take();
    // An option given twice keeps its last value, since each one overwrites the optional.
    if (arg == "--live") live = time(arg);
    else if (arg == "--real") real = time(arg);
    else if (arg == "--start") {
      const std::string& text = w.value(arg);
      start = parse_start(text);
      if (!start)
        throw Usage("--start: " + squote(text) +
                    " is not a date and time such as 2019-07-04T10:11:12Z");
    } else if (arg == "--detector") detector = w.value(arg);
    else if (arg == "--geometry") geometry = w.value(arg);
    else if (arg == "--detector-kind") {
      kind = w.value(arg);
      // "unknown" becomes the empty text, so the kind is still set and writes "" into the store,
      // clearing the stored kind rather than leaving it unchanged.
      if (*kind == "unknown") kind = "";
      else if (!store::is_detector_kind(*kind))
        throw Usage("--detector-kind: " + squote(*kind) + " is not hpge, scintillator or unknown");
    } else if (is_help(arg) || arg.starts_with("--")) w.unknown(arg);
    else if (name) throw Usage("acquisition: more than one name");
    else name = arg;
  }
  if (!name) throw Usage("acquisition: no spectrum name");
  if (!live && !real && !start && !detector && !geometry && !kind)
    throw Usage(
        "acquisition: give at least one of --live, --real, --start, --detector, --geometry, "
        "--detector-kind");
  // make_store returns an owner; db is a reference into it and is valid only while db_owner lives.
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // The name is resolved before the transaction begins.
  const store::Ident id = lookup(db, *name);
  // Read, merge and write in one transaction, so that a change made meanwhile by another
  // process is not lost.
  check(db.begin());
  // Any exception here, including the Usage errors below, rolls the transaction back and is
  // rethrown for run() to report.
  try {
    store::Acquisition acq;
    check(db.get_acquisition(id, acq));
    if (live) acq.live_time = *live;
    if (real) acq.real_time = *real;
    if (start) {
      acq.start = start->first;
      acq.start_is_local = start->second;
    }
    if (detector) acq.detector = *detector;
    if (geometry) acq.geometry = *geometry;
    if (kind) acq.detector_kind = *kind;
    // The test uses the merged values: with a stored real time of 100 s, "--live 120" alone fails
    // even though --real was not given.
    if (acq.live_time > acq.real_time)
      throw Usage("acquisition: live time " + seconds(acq.live_time) + " above the real time " +
                  seconds(acq.real_time));
    if (store::check_acquisition(acq) != store::kOk)
      throw Usage("acquisition: " + store::last_error());
    check(db.set_acquisition(id, acq));
  } catch (...) {
    db.rollback();
    throw;
  }
  check(db.commit());
  return kExitOk;
}

}  // namespace specstore
