// The SQLite file store: one database file per experiment.
//
// Layout: table spectrum (one row a spectrum: serial number, name, title, header text,
// extent, the sixth sinq value, extremes, calibration text, counts as a blob of
// little-endian 32-bit integers) and table calibration (numbered calibration texts).
// Since layout version 2 also: table acquisition (live and real time, start, detector,
// geometry; one row a spectrum that has any), table width_calibration (one row a
// spectrum that has one), table efficiency_curve (named curves of the experiment) and
// table checksum (checksums of a spectrum's counts and other data; a spectrum without a
// row is unverified). Since layout version 3 the acquisition also holds the detector kind.
// The serial number is an AUTOINCREMENT key, so it is never reused;
// the identifier is its high and low 16 bits. A file is a spectrum store when its header
// carries our application id and a layout version this program reads (PRAGMA
// user_version), which `specstore create` sets. A store of an earlier version works as
// before for everything it holds; it keeps none of the newer records until
// `specstore upgrade` brings it to the current version in one transaction.
//
// Transactions: every change is one BEGIN IMMEDIATE transaction (a deferred one would fail
// at once on a busy store instead of waiting for the busy timeout). Reads run inside one
// read transaction that begins at the first read and ends at release(), so that a program
// sees one snapshot of a spectrum while another process replaces it (WAL mode: the writer
// does not wait for the reader).
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "store/admin.h"
#include "store/backend.h"
#include "store/engines.h"  // store_path
#include "store/records.h"

namespace store {

// "SPEC" in the database header: marks the file as a spectrum store.
inline constexpr int32_t kApplicationId = 0x53504543;
// Version of the table layout above, and the oldest version this program still reads.
inline constexpr int32_t kSchemaVersion = 3;
inline constexpr int32_t kOldestSchemaVersion = 1;
// Largest spectrum the store holds (channels, both dimensions together): 64 MiB of counts.
inline constexpr int64_t kMaxCounts = 16777216;
// How long a write waits for another writer before the store reports itself busy (ms):
// an import of many large spectra can hold the store for tens of seconds, and a writer
// that gives up loses its work.
inline constexpr int kBusyTimeoutMs = 60000;

class SqliteStore : public AdminStore {
 public:
  SqliteStore() = default;
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Makes a new, empty spectrum store at path; fails (kExists) when the file exists.
  static int32_t create(const std::string& path);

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

  // Layout version of the connected store (kOldestSchemaVersion .. kSchemaVersion).
  int32_t version() const override { return version_; }
  std::string unverified_reason() const override { return "stored before checksums"; }
  // Brings the connected store to kSchemaVersion in one transaction and gives every
  // spectrum without checksums its checksums; from receives the version it had, sealed
  // the number of spectra given checksums, and skipped one line for each spectrum left
  // without because its counts disagree with its extent.
  int32_t upgrade(int32_t& from, int64_t& sealed, std::vector<std::string>& skipped) override;
  // Prepares the store for a read-only place (a read-only mount, a folder its readers
  // cannot write): rollback-journal mode, readable there with no file of its own beside it.
  // The next connection that can write it returns it to WAL mode.
  int32_t archive();
  bool read_only() const { return read_only_; }
  // Makes the next connect() open the store read-only even where this process could write
  // it: for a program that only looks at the store and must never change it (not even its
  // journal mode). Every change then fails with kReadOnly.
  void open_read_only() { force_read_only_ = true; }
  // Every serial number of the store, in order of creation.
  int32_t serials(std::vector<uint32_t>& out) override;
  // The SQLite library's own check of the file: "ok" or what is wrong, one line each.
  int32_t quick_check(std::vector<std::string>& out) override;

  // Administration (specstore). begin() .. commit() make one transaction of many changes;
  // without them each change commits on its own. rollback() undoes an open one.
  int32_t begin() override;
  int32_t commit() override;
  void rollback() override;
  // Adds a spectrum (counts, texts, calibrations); with replace, a spectrum of the same
  // name keeps its identifier and gets everything new. rec.serial receives the serial.
  int32_t store(Record& rec, bool replace) override;
  // Reads a spectrum (with or without its counts).
  int32_t load(Ident id, Record& rec, bool with_counts) override;
  // Every spectrum without counts, in order of creation; a damaged one with the damage
  // named in its record and whatever fields could be read.
  int32_t list(std::vector<Record>& out) override;
  int32_t remove(Ident id) override;
  const std::string& path() const { return path_; }
  int32_t current_version() const override { return kSchemaVersion; }
  Keeps keeps() const override {
    return version_ < 2 ? Keeps::kNoAcquisition : version_ < 3 ? Keeps::kNoDetectorKind : Keeps::kAll;
  }
  std::string where() const override { return path_; }
  // How long a change waits for another writer (ms); kBusyTimeoutMs unless a test says.
  void set_busy_timeout(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
  }

 private:
  int32_t sql_fail(int rc, const std::string& what);
  int32_t exec(const char* sql, const char* what);
  int32_t begin_read();
  int32_t end_read();
  template <class F>
  int32_t change(F&& f);
  int32_t locate(Ident id, Extent& e);
  int32_t put(Record& rec, bool replace);
  int32_t open_blob(Ident id, bool writable);
  void close_blob();
  int32_t needs_upgrade(const char* what);
  int32_t load_records(uint32_t serial, Acquisition& a, WidthCalibration& w);
  int32_t put_acquisition(uint32_t serial, const Acquisition& a);
  int32_t put_width(uint32_t serial, const WidthCalibration& w);
  std::string name_of(uint32_t serial);
  sqlite3_stmt* cached(const char* sql);
  int32_t describe(uint32_t serial, std::string& out);
  int32_t seal(uint32_t serial, const int32_t* counts, int64_t cells);
  int32_t reseal(uint32_t serial);
  int32_t verify_description(uint32_t serial);
  int32_t counts_size(uint32_t serial, const Extent& e);
  int32_t block_bytes(int64_t block, unsigned char* buf, int& bytes);
  int32_t read_checked(int32_t first, int32_t count, int32_t first2, int32_t count2, int32_t* out);
  std::string block_place(int64_t block) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  int32_t version_ = 0;     // layout version of the connected store
  bool read_only_ = false;  // opened read-only: this process cannot write the store
  bool force_read_only_ = false;  // open_read_only(): read-only whatever the rights
  bool reading_ = false;    // a read transaction is open
  bool batch_ = false;      // begin() .. commit() is open
  bool writing_ = false;    // a single change is under way
  sqlite3_blob* blob_ = nullptr;
  uint32_t blob_serial_ = 0;
  bool blob_writable_ = false;
  Extent blob_extent_;
  // Checksums of the spectrum of blob_: one a block of kBlockChannels counts, and which
  // blocks this snapshot has checked already. Empty for a spectrum without checksums.
  std::vector<uint64_t> sums_;
  std::vector<bool> checked_;
  int32_t block_ = 0;                        // channels a block (0: the spectrum has no checksums)
  std::vector<uint32_t> described_;          // serials whose description this snapshot checked
  std::vector<unsigned char> block_buffer_;  // one block of counts as stored
  std::vector<std::pair<const char*, sqlite3_stmt*>> cache_;  // see cached()
};

}  // namespace store
