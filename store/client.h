// The spectrum store client: the operations through which every analysis program reaches
// the spectra of the current experiment. Names and argument orders are those the programs
// were written against; the implementation is an embedded store (one SQLite file per
// experiment, see backend.h) selected by the environment variable SPECSTORE.
//
// Conventions:
//  - Every operation reports a 32-bit status, 0 for success; a nonzero status leaves a
//    text for serror().
//  - Fixed-length text fields are std::span<char> (out) or std::string_view (in); an out
//    field is blank-padded to its whole length.
//  - A spectrum is named by an Ident, two 16-bit signed numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace store {

struct Ident {
  int16_t n1 = 0;
  int16_t n2 = 0;
};

// Status codes of the store client (nonzero = failure).
enum : int32_t {
  kOk = 0,
  kNoStore = 2001,         // the store file does not exist
  kNotStore = 2002,        // the file is not a spectrum store
  kDamaged = 2003,         // the file is damaged
  kNoSpectrum = 2004,      // no such spectrum
  kOutOfRange = 2005,      // channel range outside the spectrum
  kReadOnly = 2006,        // the store is read-only
  kBusy = 2007,            // the store is busy (locked by another writer)
  kBadArgument = 2008,     // malformed argument (bad length, element size, name too long ...)
  kNotConnected = 2009,    // no sexpt before the call
  kBadCalibration = 2010,  // calibration text cannot be decoded
  kNoNumber = 2011,        // ctoi: text is not a 32-bit integer
  kExists = 2012,          // a spectrum of that name exists already
  kIoError = 2013,         // any other failure of the store file
};

// Longest spectrum name the store holds (bytes).
inline constexpr int kMaxName = 80;
// Length of the calibration text field.
inline constexpr int kCalTextLength = 256;
// Length of the error text field of serror.
inline constexpr int kErrorTextLength = 128;

// Connects to the experiment store named by SPECSTORE (completion code 0 when it succeeds).
void sexpt(int32_t& status);
// Writes the failed operation and its text to standard error and exits with status 1.
[[noreturn]] void exstop(int32_t status);
// Sets the run's completion code: 0 clean, 1 warnings, 2 failure.
void setcc(int32_t code);
// The completion code this run has set (by sexpt, setcc or a failure), -1 when none yet.
int32_t getcc();
// For a program that reads the store but is no analysis run of its own (a picture drawn
// beside a fit): its connection and its end leave the completion-code file alone, so that
// the code of the run it accompanies stands. Called before sexpt.
void keep_completion_code();
// Ends the connection (ends an open read snapshot).
void sweep();

// Looks a spectrum up by name (len 0: releases the spectrum read last).
void sname(Ident& id, std::string_view name, int32_t len, int32_t& status);
// Renames a spectrum.
void siden(const Ident& id, std::string_view name, int32_t len, int32_t& status);
// Reads the title. title: field to fill; len: in = field length to use, out = significant
// length.
void srtit(const Ident& id, std::span<char> title, int32_t& len, int32_t& status);
// Writes the title.
void swtit(const Ident& id, std::string_view title, int32_t len, int32_t& status);
// Reads the header text into the first len characters of text.
void srlab(const Ident& id, std::span<char> text, int32_t len, int32_t& status);
// The extent: first channel and count (and of the second dimension), and the extra word.
void sinq(const Ident& id, int32_t& first, int32_t& count, int32_t& first2, int32_t& count2,
          int32_t& extra, int32_t& status);
// Reads the stored smallest and largest count.
void srmax(const Ident& id, int32_t& min, int32_t& max, int32_t& status);
// Writes the stored smallest and largest count.
void swmax(const Ident& id, int32_t min, int32_t max, int32_t& status);
// Reads counts of a channel range into buffer (elements of elsize bytes).
void sread(const Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2,
           int32_t* buffer, int32_t elsize, int32_t& status);
// Writes counts of a channel range from buffer.
void swrite(const Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2,
            const int32_t* buffer, int32_t elsize, int32_t& status);
// Defines a new spectrum of the given extent, every count value, and returns its Ident.
void sdef(Ident& id, int32_t first, int32_t count, int32_t first2, int32_t count2, int32_t value,
          std::string_view name, int32_t namelen, int32_t& status);
// Reads the calibration text (the current calibration).
void srcal(const Ident& id, std::span<char> text, int32_t len, int32_t& status);
// Reads numbered calibration text `number`.
void srcaln(const Ident& id, int32_t number, std::span<char> text, int32_t len, int32_t& status);
// Writes the calibration text.
void swcal(const Ident& id, std::string_view text, int32_t len, int32_t& status);
// Writes numbered calibration text `number`.
void swcaln(const Ident& id, int32_t number, std::string_view text, int32_t len, int32_t& status);
// Decode a calibration text: text (free comment), units, ncal (number of coefficients,
// 0 = uncalibrated), cal[0..13] = c0..c3, s0..s3, r01 r02 r03 r12 r13 r23.
void sdcal(std::string_view caltext, int32_t len, std::span<char> text, std::span<char> units,
           int32_t& ncal, float* cal, int32_t& status);
// Encode: the reverse of sdcal, into caltext (blank-padded).
void secal(std::span<char> caltext, int32_t len, std::string_view text, std::string_view units,
           int32_t ncal, const float* cal, int32_t& status);
// Text to integer: optional blanks, optional sign, digits, optional blanks, from position
// start (1-based) of the first len characters of text.
void ctoi(std::string_view text, int32_t start, int32_t& value, int32_t& status);
// The text of the last failure and its length.
void serror(std::span<char> text, int32_t& len);
// The text of the last failure as serror gives it (at most kErrorTextLength bytes), without
// trailing blanks: what every program that words its own message around it reads.
std::string error_text();
// Records a failure found outside the client (e.g. by the access layer) with the operation
// that failed and its text, so that exstop and serror report it.
void note_failure(std::string_view operation, int32_t status, std::string_view text);

}  // namespace store
