// specstore synth: makes a synthetic spectrum.
#include "specstore/command.h"

#include <limits>

#include "specstore/open.h"
#include "specstore/synth.h"

namespace specstore {

namespace {

// Splits "a:b:c" at the colons.
std::vector<std::string> fields(const std::string& s) {
  // Empty pieces are kept: "a::b" gives "a", "", "b", and an empty string gives one empty field.
  // The result therefore always has at least one element.
  std::vector<std::string> f;
  size_t p = 0;
  for (;;) {
    const size_t e = s.find(':', p);
    f.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) return f;
    p = e + 1;
  }
}

}  // namespace

const char* const kSynthHelp =
    "usage: specstore synth NAME [--channels N] [--first CH] [--peak CH:AREA:FWHM[:TAIL]]...\n"
    "                       [--background FLAT|FLAT:SLOPE|exp:AMP:DECAY] [--seed S]\n"
    "                       [--noiseless] [--title TEXT] [--replace] [--print-truth]\n"
    "Makes a synthetic spectrum of N channels (default 1024) from channel CH (default 0).\n"
    "The expected count of channel c is the integral of each peak over [c-0.5, c+0.5] plus\n"
    "the continuum; the counts are Poisson deviates of it (seed S, default 1), or with\n"
    "--noiseless the expected counts rounded (add 0.5, truncate). The same arguments give\n"
    "the same counts on every machine.\n"
    "  --peak CH:AREA:FWHM[:TAIL]  a Gaussian peak of centroid CH (channel), AREA counts and\n"
    "                  FWHM channels; TAIL (0 to 1, default 0) is the fraction of AREA in a\n"
    "                  low-side exponential tail of decay length FWHM ending at CH.\n"
    "                  Repeat for more peaks.\n"
    "  --background B  FLAT counts per channel, FLAT:SLOPE for FLAT + SLOPE c, or\n"
    "                  exp:AMP:DECAY for AMP exp(-c / DECAY) (c: channel number; a negative\n"
    "                  value counts as 0). Default 0.\n"
    "  --print-truth   print the values used on standard output, one line each:\n"
    "                    channels N first CH seed S noise poisson|none\n"
    "                    peak I centroid C area A fwhm F sigma S tail T expected E\n"
    "                    background linear flat F slope S | background exp amp A decay D\n"
    "                    total expected E counts N\n"
    "                  where a peak's expected is its area inside the spectrum and the\n"
    "                  last line sums the expected and the drawn counts.\n";

int cmd_synth(const std::vector<std::string>& a) {
  ArgWalk w(a, "synth");
  std::optional<std::string> name;
  synth::Params p;
  std::string title = "synthetic spectrum";
  bool replace = false, print_truth = false;
  while (!w.done()) {
    const std::string& arg = w.take();
    if (arg == "--channels") {
      p.channels = number<int32_t>("--channels", w.value(arg));
      // The channel count is bounded by the store's kMaxCounts, so a spectrum the store would
      // refuse is rejected before any counts are made.
      if (p.channels < 1 || p.channels > store::kMaxCounts)
        throw Usage("--channels: must be 1 to " + std::to_string(store::kMaxCounts));
    } else if (arg == "--first") p.first = number<int32_t>("--first", w.value(arg));
    else if (arg == "--seed") p.seed = number<uint64_t>("--seed", w.value(arg));
    else if (arg == "--noiseless") p.noiseless = true;
    else if (arg == "--title") title = w.value(arg);
    else if (arg == "--replace") replace = true;
    else if (arg == "--print-truth") print_truth = true;
    else if (arg == "--peak") {
      const std::string& v = w.value(arg);
      const auto f = fields(v);
      // Three or four fields are accepted; a missing TAIL leaves pk.tail at the value synth::Peak
      // starts with.
      if (f.size() < 3 || f.size() > 4)
        throw Usage("--peak: expected CH:AREA:FWHM[:TAIL], got " + squote(v));
      synth::Peak pk;
      pk.centroid = number<double>("--peak centroid", f[0]);
      pk.area = number<double>("--peak area", f[1]);
      pk.fwhm = number<double>("--peak fwhm", f[2]);
      if (f.size() == 4) pk.tail = number<double>("--peak tail", f[3]);
      if (pk.area < 0) throw Usage("--peak: area must not be negative in " + squote(v));
      // The negated test rejects a FWHM of zero as well as a negative one.
      if (!(pk.fwhm > 0)) throw Usage("--peak: fwhm must be positive in " + squote(v));
      if (pk.tail < 0 || pk.tail > 1) throw Usage("--peak: tail must be 0 to 1 in " + squote(v));
      p.peaks.push_back(pk);
    } else if (arg == "--background") {
      const std::string& v = w.value(arg);
      const auto f = fields(v);
      // f[0] always exists, because fields returns at least one element. Any first field other
      // than "exp" is read as a number.
      if (f[0] == "exp") {
        if (f.size() != 3) throw Usage("--background: expected exp:AMP:DECAY, got " + squote(v));
        p.background.kind = synth::Background::Exponential;
        p.background.amp = number<double>("--background amplitude", f[1]);
        p.background.decay = number<double>("--background decay", f[2]);
        if (!(p.background.decay > 0)) throw Usage("--background: decay must be positive");
      } else {
        // One field gives FLAT; two give FLAT:SLOPE, and a missing slope keeps its default.
        if (f.size() > 2)
          throw Usage("--background: expected FLAT, FLAT:SLOPE or exp:AMP:DECAY, got " + squote(v));
        p.background.flat = number<double>("--background flat", f[0]);
        if (f.size() == 2) p.background.slope = number<double>("--background slope", f[1]);
      }
    } else if (is_option(arg)) w.unknown(arg);
    else if (!name) name = arg;
    else throw Usage("synth: more than one name");
  }
  if (!name) throw Usage("synth: no spectrum name");
  // The name is checked before the store is opened or any counts are made.
  check_new_name(*name);
  // The last channel is computed in 64 bits: first 2147483000 with 1024 channels would end past
  // the int32 maximum and is refused.
  if (static_cast<int64_t>(p.first) + p.channels - 1 > std::numeric_limits<int32_t>::max())
    throw Usage("synth: channels run past the largest channel number");
  store::Record r;
  r.name = *name;
  r.title = title;
  // The record has p.channels channels from p.first, and the other three extent fields are zero.
  r.extent = store::Extent{p.first, p.channels, 0, 0, 0};
  try {
    r.counts = synth::counts(p);
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("synth: ") + e.what());
  }
  // The minimum and maximum are set from the drawn counts before the record is stored.
  set_extremes(r);
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // Without --replace, an existing name gives kExists, and the error then suggests --replace.
  const int32_t status = db.store(r, replace);
  if (status != store::kOk)
    throw Failure(store::last_error() + (status == store::kExists ? " (use --replace)" : ""));
  // The truth is printed only after the store has accepted the spectrum.
  if (print_truth) out(synth::truth(p, r.counts));
  return kExitOk;
}

}  // namespace specstore
