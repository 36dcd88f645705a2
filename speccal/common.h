// What the speccal commands share: strict option parsing over a table of options, the
// tables of numbers they read (lines files), the spectrum and its calibration from the
// store, and the pieces of their reports (numbers with uncertainties, JSON).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/client.h"

namespace speccal {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitWarnings = 1;
inline constexpr int kExitFailure = 2;

// Hands a status other than 0 to the store as the run's completion code (a calling script
// learns of warnings and failures that way too) and returns it.
int with_completion_code(int status);

// ---------------------------------------------------------------------------------------
// Options. A command describes its options in a table; parse_options takes the spectrum
// name (the one positional argument) and every option of the table, and refuses anything
// else. A command adds an option by adding a row and reading it from the result.

struct OptionSpec {
  std::string_view name;     // "--order"
  int values;                // how many values follow it (0 for a flag)
  std::string_view metavar;  // "1|2|3", shown in the help
  std::string_view help;     // one line
};

struct ParsedOptions {
  std::string spectrum;
  bool help = false;
  std::map<std::string, std::vector<std::string>, std::less<>> given;
  bool has(std::string_view name) const { return given.find(name) != given.end(); }
  // The values of an option that was given (empty when it was not).
  const std::vector<std::string>& values(std::string_view name) const;
};

// Parses args after the command word. On a fault returns false with error saying what is
// wrong (naming the option or value). --help or -h anywhere asks for the help.
bool parse_options(std::span<const OptionSpec> table, std::span<const std::string_view> args,
                   ParsedOptions& out, std::string& error);

// The help of a command: its usage line, description, and one line per option.
std::string option_help(std::string_view usage, std::string_view description,
                        std::span<const OptionSpec> table);

// A decimal number read without the locale: the whole text must be the number and it must
// be finite. False otherwise.
bool parse_number(std::string_view text, double& value);
// A comma-separated list of numbers, each optionally followed by ":UNCERTAINTY"
// ("661.657:0.003,1173.228"); an absent uncertainty is 0.
bool parse_number_list(std::string_view text, std::vector<double>& values,
                       std::vector<double>& uncertainties, std::string& error);

// ---------------------------------------------------------------------------------------
// Tables of numbers (lines files): one row a line, either CSV (fields separated by commas,
// an optional first line of column names) or fields separated by blanks or tabs. Empty
// lines and lines starting with '#' are skipped; a first line without any number holds the
// column names. Every other line must hold exactly `columns` numbers. On a fault returns
// false with error naming the file and line. line_numbers, when given, receives the file
// line of each row.
bool read_table(const std::string& path, std::size_t columns, std::string_view column_names,
                std::vector<std::vector<double>>& rows, std::string& error,
                std::vector<int>* line_numbers = nullptr);

// ---------------------------------------------------------------------------------------
// The store.

// The store's text of its last failure (serror), without trailing blanks.
std::string store_error();

// A spectrum of the store: its identifier, counts and energy calibration.
struct Spectrum {
  store::Ident id;
  std::string name;
  int32_t first_channel = 0;
  std::vector<double> counts;
  // The calibration: coefficients c0..c_{n-1} (n = 0 uncalibrated), units, and the 14
  // reals as the store keeps them.
  std::vector<double> coef;
  std::string units;
  float cal[14] = {};
};

// Connects to the store and reads the spectrum (counts only when with_counts). False with
// error set when the store or the spectrum cannot be read.
bool load_spectrum(std::string_view name, bool with_counts, Spectrum& out, std::string& error);

// Stores coef (1 to 4 coefficients, keV) with their covariance (row-major) as the
// spectrum's calibration; a previous calibration that is not blank is first kept as the
// lowest numbered calibration that is free. previous_number is that number, or 0 when
// there was nothing to keep. False with error set on a failure of the store.
bool store_energy_calibration(const store::Ident& id, std::span<const double> coef,
                              std::span<const double> covariance, int32_t& previous_number,
                              std::string& error);

// ---------------------------------------------------------------------------------------
// Reports.

// The factor applied to the covariance of a fitted calibration before it is reported or
// stored: chi-squared per degree of freedom when that is above 1, else 1. Lines that
// scatter more than their uncertainties allow (a detector that a polynomial of this order
// does not quite follow, centroids pulled by tails) make the fitted covariance understate
// how well the calibration is known; scaled by the scatter, the uncertainty carried into
// every energy is the one the lines support. Below 1 nothing is scaled down: the stated
// uncertainties stand.
double covariance_scale(double chisq, int32_t dof);

// "1 line", "2 lines": a count with its noun.
std::string count_of(std::size_t n, const char* noun);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// JSON texts: a string with its quotes and escapes; a number in the shortest form that
// reads back to the same double ("null" when it is not finite); an array of numbers.
std::string json_string(std::string_view s);
std::string json_number(double v);
std::string json_numbers(std::span<const double> v);
// An n x n row-major matrix as an array of rows.
std::string json_matrix(std::span<const double> v, std::size_t n);

// Writes text to path so that a reader never sees half of it; false with error set.
bool write_output(const std::string& path, const std::string& text, std::string& error);

}  // namespace speccal
