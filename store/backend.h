// The engine behind the store client: one interface, one implementation per engine.
//
// The client operations of client.h check their arguments, convert fixed-length text
// fields and keep the error text; a backend only moves data. The engines: the SQLite
// file store (sqlite_store.h, the default), the PostgreSQL server store (storepg/, reached
// by the programs through the store agent, agent_backend.h) and an in-memory store for unit
// tests (memory_backend.h). Which one serves a store is decided in engines.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/client.h"
#include "store/records.h"

namespace store {

// Extent of a spectrum as sinq reports it.
struct Extent {
  int32_t first = 0;   // first channel (x)
  int32_t count = 0;   // channels in x
  int32_t first2 = 0;  // first row (y) of a two-dimensional spectrum
  int32_t count2 = 0;  // rows; 0 for a one-dimensional spectrum
  int32_t extra = 0;   // the sixth value of sinq (the value given to sdef)
};

// The texts a spectrum carries besides its counts.
enum class TextField { Title, Label, Calibration, NumberedCalibration };

class Backend {
 public:
  virtual ~Backend() = default;

  // Connects to the store (SPECSTORE for a file engine). Idempotent.
  virtual int32_t connect() = 0;
  // Ends any read snapshot and closes the store; a later call reconnects.
  virtual void disconnect() = 0;
  // Ends the read snapshot that began at the first read of a spectrum.
  virtual void release() = 0;

  virtual int32_t find(std::string_view name, Ident& id) = 0;
  virtual int32_t rename(Ident id, std::string_view name) = 0;
  virtual int32_t extent(Ident id, Extent& e) = 0;
  virtual int32_t extremes(Ident id, int32_t& min, int32_t& max) = 0;
  virtual int32_t set_extremes(Ident id, int32_t min, int32_t max) = 0;
  // Counts of channels first .. first+count-1 of rows first2 .. first2+count2-1 (count2 0:
  // one row, the spectrum's first), x fastest. The range has been checked by the caller
  // against extent().
  virtual int32_t read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                       int32_t* out) = 0;
  virtual int32_t write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                        const int32_t* in) = 0;
  // A new spectrum of zero counts and blank texts.
  virtual int32_t define(const Extent& e, std::string_view name, Ident& id) = 0;
  // Texts: number is used by NumberedCalibration only. A text never stored reads empty.
  virtual int32_t get_text(Ident id, TextField field, int32_t number, std::string& out) = 0;
  virtual int32_t set_text(Ident id, TextField field, int32_t number, std::string_view text) = 0;

  // The records of records.h, checked by the caller. An engine that keeps none of them
  // fails with kIoError (these defaults), so that an engine can be written without them.
  virtual int32_t get_acquisition(Ident id, Acquisition& out);
  virtual int32_t set_acquisition(Ident id, const Acquisition& in);
  virtual int32_t get_width(Ident id, WidthCalibration& out);  // present=false if none
  virtual int32_t set_width(Ident id, const WidthCalibration& in);
  // kNoSpectrum when there is no curve of that name.
  virtual int32_t get_curve(std::string_view name, EfficiencyCurve& out);
  // kExists when a curve of that name exists and replace is false.
  virtual int32_t put_curve(const EfficiencyCurve& in, bool replace);
  virtual int32_t curve_names(std::vector<std::string>& names);  // in byte order of names
  virtual int32_t remove_curve(std::string_view name);
};

// Replaces the engine of the store client (tests); nullptr restores the SQLite file store.
// The previous engine is disconnected first.
void use_backend(std::unique_ptr<Backend> backend);
// The engine in use (created on first use).
Backend& backend();

// Records the text of a failure for serror and exstop and returns code. Backends call it
// for every nonzero status they return.
int32_t fail(int32_t code, std::string text);
// The whole text of the latest failure (serror gives at most 128 characters of it).
const std::string& last_error();
// Starts a client operation named op: kOk when connected (sexpt), else a kNotConnected
// failure. The operation's name goes with any failure it records.
int32_t start_operation(const char* op);

// Whether an acquisition holds anything at all (a value or a text).
bool known(const Acquisition& a);
// The checks every engine relies on, each returning kOk or a kBadArgument failure whose
// text says what is wrong: an acquisition (times finite and not negative, start in the
// form of records.h), a width calibration (finite, variances not negative), an efficiency
// curve's name (as a spectrum name, and without trailing blanks, control characters or a
// leading '-') and its text.
int32_t check_acquisition(const Acquisition& a);
int32_t check_width(const WidthCalibration& w);
int32_t check_curve_name(std::string_view name);

// Index of the first element of (x, y) in a spectrum of extent e, x fastest.
inline int64_t element_index(const Extent& e, int32_t x, int32_t y) {
  const int64_t row = e.count2 > 0 ? static_cast<int64_t>(y) - e.first2 : 0;
  return row * e.count + (static_cast<int64_t>(x) - e.first);
}

// Checks that a transfer of channels first .. first+count-1, rows first2 .. first2+count2-1
// (count2 0: the first row) lies inside e; returns kOk or a kOutOfRange failure.
int32_t check_range(const Extent& e, int32_t first, int32_t count, int32_t first2, int32_t count2);

// Identifier <-> the store's 32-bit serial number (1 .. 2^32-1; 0 names nothing).
inline uint32_t serial_of(Ident id) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(id.n1)) << 16) | static_cast<uint16_t>(id.n2);
}
inline Ident ident_of(uint32_t serial) {
  return Ident{static_cast<int16_t>(static_cast<uint16_t>(serial >> 16)),
               static_cast<int16_t>(static_cast<uint16_t>(serial & 0xffffu))};
}

}  // namespace store
