// The certificate of a calibration source, read from a CSV file (columns by header name,
// any order, '#' comment lines), in one of two forms:
//
//  rates:      nuclide, energy_keV, gamma_per_s, type_a_percent, type_b_percent,
//              expanded_percent_k2, reference_time...   (one row a line; the emission rate
//              of the line, photons per second, already includes its emission probability)
//  activities: nuclide, activity_Bq, uncertainty_Bq (standard) or uncertainty_percent,
//              reference_time...                          (one row a nuclide; its lines and
//              emission probabilities come from the nuclide library)
//
// The reference-time column is the one whose name begins with "reference_time".
//
// Uncertainty of a certified rate, relative: the standard uncertainty u is half the
// expanded one (k = 2) (or, without an expanded uncertainty, the type A and B parts in
// quadrature). Its type B part (at most u) is fully correlated between the lines of one
// nuclide; of that, the common part given by the caller (the same for every nuclide of the
// source: a common activity standard, the source geometry) is fully correlated across all
// lines; the rest of u is independent. For an activity, the whole standard uncertainty is
// the nuclide's correlated part; the emission probabilities of the library are independent.
#pragma once

#include <string>
#include <vector>

#include "analysis/nuclides.h"

namespace analysis {

struct CertificateOptions {
  double match_keV = 1.0;       // a certified energy matches a library line this close
  double common_percent = 0;    // common relative standard uncertainty, per cent
  double zone_offset_s = 0;     // zone of times written without one (seconds east of UTC)
  bool zone_given = false;      // false: such times are UTC, with a warning
  double min_intensity = 0.01;  // activities form: gamma lines at least this per decay
};

struct CertificateLine {
  std::string nuclide;       // the library's spelling
  int row = 0;               // line of the certificate file
  double certified_keV = 0;  // energy as certified (activities form: the library's)
  bool matched = false;      // a library line lies within match_keV
  double energy_keV = 0;     // the library line's energy (certified_keV if unmatched)
  double rate = 0;           // photons per second at the reference time
  // Relative standard uncertainties of the rate: total^2 = nuclide^2 + common^2 + independent^2
  // (+ emission^2 for the activities form).
  double rel_total = 0;
  double rel_nuclide = 0;  // correlated within the nuclide
  double rel_common = 0;   // correlated across the whole source
  double rel_independent = 0;
  double rel_emission = 0;    // emission probability (activities form), independent
  double reference_time = 0;  // seconds since 1970 UTC
  double half_life_s = 0;
  double half_life_unc_s = 0;
};

struct Certificate {
  enum Form { kRates, kActivities } form = kRates;
  std::vector<CertificateLine> lines;  // in file order (activities: lines by energy)
  std::vector<std::string> warnings;   // e.g. a time without a zone taken as UTC
};

// Reads a certificate. Every nuclide must be in the library (its half-life is needed).
// Returns false with `error` naming the file, the line and the field at fault.
bool read_certificate(const std::string& path, const NuclideLibrary& library,
                      const CertificateOptions& options, Certificate& out, std::string& error);

}  // namespace analysis
