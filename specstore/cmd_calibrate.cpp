// specstore calibrate: sets, clears or swaps a spectrum's energy calibration.
#include "specstore/command.h"

#include <algorithm>

#include "specstore/open.h"

namespace specstore {

namespace {

// calibrate --use N: numbered calibration N becomes the calibration, and the one it
// replaces is kept as calibration N, in one transaction.
int use_calibration(const std::string& name, int32_t number) {
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  const store::Ident id = lookup(db, name);
  store::Record r;
  // The record is read and released before the transaction begins.
  check(db.load(id, r, false));
  db.release();
  auto it = std::find_if(r.numbered.begin(), r.numbered.end(),
                         [&](const auto& n) { return n.first == number; });
  // An entry whose text decodes to no calibration counts as missing, just like an absent number.
  if (it == r.numbered.end() || !decode(it->second, "calibration " + std::to_string(number)))
    throw Failure(squote(name) + " has no calibration " + std::to_string(number) +
                  " (specstore show " + name + " lists its calibrations)");
  check(db.begin());
  // The two writes swap the slots. The new main calibration is slot N's text, and the old one,
  // r.calibration, goes into slot N. Both are in one transaction, so a failure of either leaves
  // both as they were.
  if (db.set_text(id, store::TextField::Calibration, 0, it->second) != store::kOk ||
      db.set_text(id, store::TextField::NumberedCalibration, number, r.calibration) != store::kOk) {
    // The error text is taken before rollback, which could replace last_error.
    const std::string why = store::last_error();
    db.rollback();
    throw Failure(why);
  }
  check(db.commit());
  out(one_line(name) + ": calibration " + std::to_string(number) +
      " became the calibration; the one it replaced is calibration " + std::to_string(number) +
      " now\n");
  return kExitOk;
}

}  // namespace

const char* const kCalibrateHelp =
    "usage: specstore calibrate NAME c0 c1 [c2 [c3]] [--errors s0 s1 s2 s3]\n"
    "                           [--correlations r01 r02 r03 r12 r13 r23] [--units TEXT]\n"
    "       specstore calibrate NAME --clear\n"
    "       specstore calibrate NAME --use N\n"
    "Sets the energy calibration E = c0 + c1 x + c2 x^2 + c3 x^3 at channel x, with the\n"
    "standard errors and correlations of the coefficients (default 0), or clears it.\n"
    "--use N makes numbered calibration N the calibration and keeps the one it replaces\n"
    "as calibration N.\n";

int cmd_calibrate(const std::vector<std::string>& a) {
  ArgWalk w(a, "calibrate");
  std::optional<std::string> name;
  std::vector<float> coef;
  Calibration c;
  bool clear = false, errors = false, correlations = false;
  std::optional<int32_t> use;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--clear") clear = true;
    else if (arg == "--use") {
      use = number<int32_t>("--use", w.value(arg));
      if (*use < 1) throw Usage("--use: calibration number " + std::to_string(*use) + " below 1");
    } else if (arg == "--units") c.units = w.value(arg);
    else if (arg == "--errors") {
      errors = true;
      // --errors consumes the four values that follow it, each through w.value, so fewer than four
      // is an error from ArgWalk.
      for (int i = 0; i < 4; ++i) c.s[i] = number<float>("--errors", w.value(arg));
    } else if (arg == "--correlations") {
      correlations = true;
      // --correlations likewise consumes exactly six values, in the order of kPairs.
      for (int i = 0; i < 6; ++i) c.r[i] = number<float>("--correlations", w.value(arg));
    } else if (name && is_help(arg)) throw HelpWanted{};
    else if (!name) name = arg;  // a name may begin with '-'; numbers follow it
    else coef.push_back(number<float>("coefficient " + std::to_string(coef.size()), arg));
  }
  if (!name) throw Usage("calibrate: no spectrum name");
  // These range checks also run on the defaults of 0, which pass.
  for (int i = 0; i < 4; ++i)
    if (c.s[i] < 0)
      throw Usage("--errors: s" + std::to_string(i) + " = " + reals(&c.s[i], 1) + " is negative");
  static const char* const kPairs[6] = {"r01", "r02", "r03", "r12", "r13", "r23"};
  for (int i = 0; i < 6; ++i)
    if (c.r[i] < -1 || c.r[i] > 1)
      throw Usage("--correlations: " + std::string(kPairs[i]) + " = " + reals(&c.r[i], 1) +
                  " lies outside -1 to 1");
  // --use excludes every other option and runs its own transaction in use_calibration.
  if (use) {
    if (clear || !coef.empty() || errors || correlations || !c.units.empty())
      throw Usage("calibrate: --use takes no coefficients");
    return use_calibration(*name, *use);
  }
  if (clear && (!coef.empty() || errors || correlations || !c.units.empty()))
    throw Usage("calibrate: --clear takes no coefficients");
  // For example "calibrate x 1" gives one coefficient and is refused, as are five.
  if (!clear && (coef.size() < 2 || coef.size() > 4))
    throw Usage("calibrate: give 2 to 4 coefficients c0 c1 [c2 [c3]], or --clear");
  c.ncoef = static_cast<int>(coef.size());
  for (size_t i = 0; i < coef.size(); ++i) c.c[i] = coef[i];
  // Clearing writes an empty text to the calibration field.
  const std::string text = clear ? std::string() : encode(c, "calibrate");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // A single write with no explicit transaction, unlike --use.
  check(db.set_text(lookup(db, *name), store::TextField::Calibration, 0, text));
  return kExitOk;
}

}  // namespace specstore
