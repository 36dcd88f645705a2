// The store on a PostgreSQL server: the same spectra, calibrations and guarantees as the
// SQLite file store, for an experiment that several hosts share.
//
// SPECSTORE holds a libpq connection string: a URI (postgresql://host/db?...) or key=value
// pairs (host=... dbname=...). Credentials come from libpq's own means (the password file,
// the service file, PGPASSWORD); a connection string shown in a message has its password
// removed.
//
// Layout: table spectools_store (key, value: the application and layout version), table
// spectrum (one row a spectrum, as in the file store; counts a bytea of little-endian 32-bit
// integers kept uncompressed so that a range is read with substring() without fetching the
// whole value), table calibration (numbered calibration texts), tables acquisition and
// width_calibration (one row a spectrum that has one) and efficiency_curve (named curves). The
// serial numbers come from a sequence that never cycles, so an identifier is never reused, not even
// one that a rolled-back change had taken.
//
// Transactions: every change is one transaction; reads run in one REPEATABLE READ, READ
// ONLY transaction from the first read of a spectrum to release(), so a program sees one
// snapshot while another host replaces the spectrum.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/admin.h"
#include "store/agent_backend.h"  // is_server_store
#include "store/backend.h"
#include "store/sqlite_store.h"  // kMaxCounts: the same bound on both engines

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace store {

// Version of the table layout on the server, and the oldest version this program still
// reads. Version 2 adds the detector kind of an acquisition; a store of version 1 works as
// before and keeps no detector kind until `specstore upgrade`.
inline constexpr int32_t kPgLayoutVersion = 2;
inline constexpr int32_t kPgOldestLayoutVersion = 1;

class PgStore : public AdminStore {
 public:
  explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Makes the store's tables in the (empty) database of conninfo; kExists when a store is
  // there already, kNotStore when the database holds other tables of ours' names.
  static int32_t create(const std::string& conninfo);

  int32_t connect() override;
  void disconnect() override;
  void release() override;
  int32_t find(std::string_view name, Ident& id) override;
  int32_t rename(Ident id, std::string_view name) override;
  int32_t extent(Ident id, Extent& e) override;
  int32_t extremes(Ident id, int32_t& min, int32_t& max) override;
  int32_t set_extremes(Ident id, int32_t min, int32_t max) override;
  int32_t read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
               int32_t* out) override;
  int32_t write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                const int32_t* in) override;
  int32_t define(const Extent& e, std::string_view name, Ident& id) override;
  int32_t get_text(Ident id, TextField field, int32_t number, std::string& out) override;
  int32_t set_text(Ident id, TextField field, int32_t number, std::string_view text) override;
  int32_t get_acquisition(Ident id, Acquisition& out) override;
  int32_t set_acquisition(Ident id, const Acquisition& in) override;
  int32_t get_width(Ident id, WidthCalibration& out) override;
  int32_t set_width(Ident id, const WidthCalibration& in) override;
  int32_t get_curve(std::string_view name, EfficiencyCurve& out) override;
  int32_t put_curve(const EfficiencyCurve& in, bool replace) override;
  int32_t curve_names(std::vector<std::string>& names) override;
  int32_t remove_curve(std::string_view name) override;

  int32_t begin() override;
  int32_t commit() override;
  void rollback() override;
  int32_t store(Record& rec, bool replace) override;
  int32_t load(Ident id, Record& rec, bool with_counts) override;
  int32_t list(std::vector<Record>& out) override;
  int32_t remove(Ident id) override;
  // Brings the tables to kPgLayoutVersion in one transaction; no checksums to give (the
  // server guards its pages itself).
  int32_t upgrade(int32_t& from, int64_t& sealed, std::vector<std::string>& skipped) override;
  int32_t serials(std::vector<uint32_t>& out) override;
  int32_t quick_check(std::vector<std::string>& out) override;
  int32_t version() const override { return version_; }
  std::string unverified_reason() const override {
    return "a server store keeps no checksums of its own; the server guards its pages";
  }
  int32_t current_version() const override { return kPgLayoutVersion; }
  Keeps keeps() const override { return version_ < 2 ? Keeps::kNoDetectorKind : Keeps::kAll; }
  std::string where() const override { return redact_conninfo(conninfo_); }

 private:
  class Params;
  PGresult* run(const char* sql, const Params& p);
  int32_t pg_fail(PGresult* r, const std::string& what);
  int32_t exec(const char* sql, const std::string& what);
  int32_t begin_read();
  int32_t end_read();
  template <class F>
  int32_t change(F&& f);
  int32_t locate(Ident id, Extent& e);
  int32_t put(Record& rec, bool replace);
  int32_t load_records(uint32_t serial, Acquisition& a, WidthCalibration& w);
  int32_t put_acquisition(uint32_t serial, const Acquisition& a);
  int32_t needs_upgrade(const char* what);
  int32_t put_width(uint32_t serial, const WidthCalibration& w);

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  int32_t version_ = kPgLayoutVersion;  // layout version of the connected store
  bool reading_ = false;
  bool batch_ = false;
  bool writing_ = false;
  std::map<uint32_t, Extent> extents_;  // extents read in the current snapshot
};

}  // namespace store
