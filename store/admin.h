// What the admin tool (specstore) needs of a store beyond the client operations: whole
// spectra in and out, many changes as one transaction, the list of spectra, removal and
// upgrade. The SQLite file store and the PostgreSQL server store both offer it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/records.h"

namespace store {

// Everything the store holds about one spectrum.
struct Record {
  uint32_t serial = 0;
  std::string name, title, label, calibration;
  Extent extent;
  int32_t min = 0, max = 0;
  std::vector<std::pair<int32_t, std::string>> numbered;  // numbered calibrations
  std::vector<int32_t> counts;                            // x fastest
  Acquisition acquisition;
  WidthCalibration width;
  bool verified = false;  // the store keeps checksums of it (load checks them)
  std::string damage;     // list: what is damaged ("" when nothing)
};

class AdminStore : public Backend {
 public:
  // begin() .. commit() make one transaction of many changes; without them each change
  // commits on its own. rollback() undoes an open one.
  virtual int32_t begin() = 0;
  virtual int32_t commit() = 0;
  virtual void rollback() = 0;
  // Adds a spectrum (counts, texts, calibrations, records); with replace, a spectrum of the
  // same name keeps its identifier and gets everything new. rec.serial receives the serial.
  virtual int32_t store(Record& rec, bool replace) = 0;
  // Reads a spectrum (with or without its counts).
  virtual int32_t load(Ident id, Record& rec, bool with_counts) = 0;
  // Every spectrum without counts, in order of creation; a damaged one with the damage
  // named in its record and whatever fields could be read.
  virtual int32_t list(std::vector<Record>& out) = 0;
  virtual int32_t remove(Ident id) = 0;
  // Brings the connected store to the current layout in one transaction and gives every
  // spectrum without checksums its checksums; from receives the version it had, sealed the
  // number of spectra given checksums, and skipped one line for each spectrum left without
  // because its counts disagree with its extent. Nothing changes when it is current.
  virtual int32_t upgrade(int32_t& from, int64_t& sealed, std::vector<std::string>& skipped) = 0;
  // Every serial number of the store, in order of creation.
  virtual int32_t serials(std::vector<uint32_t>& out) = 0;
  // The engine's own check of its storage: "ok" or what is wrong, one line each.
  virtual int32_t quick_check(std::vector<std::string>& out) = 0;
  // Layout version of the connected store.
  virtual int32_t version() const = 0;
  // Why a spectrum that load() did not verify is unverified, for messages.
  virtual std::string unverified_reason() const = 0;
  // The layout version this program writes.
  virtual int32_t current_version() const = 0;
  // What the connected store's layout keeps of an acquisition: nothing, everything but the
  // detector kind, or everything (an older layout keeps less until it is upgraded).
  enum class Keeps { kNoAcquisition, kNoDetectorKind, kAll };
  virtual Keeps keeps() const { return Keeps::kAll; }
  // Where the store is, for messages: the file, or the server without any password.
  virtual std::string where() const = 0;
};

// The connection string with any password replaced by ***, for every message that shows
// it: in a URI (postgresql://user:secret@host/db?password=secret) and in key=value form.
std::string redact_conninfo(std::string_view conninfo);

}  // namespace store
