// Radioactive decay between a reference time and a measurement, and times as text.
#pragma once

#include <string>
#include <string_view>

namespace analysis {

// What a rate (or activity) R at the reference time gives in a measurement that starts
// `elapsed_s` seconds after the reference time and lasts `real_s` seconds (real time):
// the mean rate over the measurement is R x factor, with
//   factor = exp(-lambda elapsed) x (1 - exp(-lambda real)) / (lambda real),
// lambda = ln 2 / half_life. Counts = R x factor x live time (the live-time share of every
// instant being live / real). `ln_slope` is d ln(factor) / d half_life (per second), so that
// the relative uncertainty that the half-life brings is ln_slope x u(half_life), signed.
// elapsed_s may be negative (a reference time after the start).
struct DecayFactor {
  double factor = 1;
  double ln_slope = 0;
};
DecayFactor decay_factor(double half_life_s, double elapsed_s, double real_s);

// A time: seconds since 1970-01-01T00:00:00 UTC.
//
// parse_time reads "YYYY-MM-DD[T| ]hh:mm[:ss[.fff]]" followed by an optional zone: "Z",
// "+hh:mm", "-hh:mm", "+hhmm" or "+hh". A time without a zone is taken in the zone
// `default_offset_s` (seconds east of UTC) and `had_zone` is false. Returns false with
// `error` saying what is wrong.
bool parse_time(std::string_view text, double default_offset_s, double& seconds, bool& had_zone,
                std::string& error);

// A zone as --timezone takes it: "UTC", "Z", "+hh:mm", "-hh:mm", "+hhmm", "+hh". Returns
// false for anything else (named zones are not read: their rules change with the years).
bool parse_zone(std::string_view text, double& offset_s);

// "YYYY-MM-DDThh:mm:ssZ" (with ".fff" when the time has a fraction of a second).
std::string format_time_utc(double seconds);

}  // namespace analysis
