// The SQLite file store (see sqlite_store.h).
#include "store/sqlite_store.h"

#include "store/checksum.h"
#include "store/engine_common.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace store {

namespace {

// Size of the SQLite file header, which holds the application id and schema version.
constexpr size_t kHeaderSize = 100;
// sizeof kMagic counts the terminating NUL, so the memcmp in connect checks the fifteen characters
// and the zero byte that follows them in the header.
constexpr char kMagic[] = "SQLite format 3";  // followed by a NUL in the header

// The tables of layout version 1.
constexpr const char* kSchemaV1 =
    "CREATE TABLE spectrum ("
    " serial INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name BLOB NOT NULL UNIQUE,"
    " title BLOB NOT NULL DEFAULT x'',"
    " label BLOB NOT NULL DEFAULT x'',"
    " first INTEGER NOT NULL, count INTEGER NOT NULL,"
    " first2 INTEGER NOT NULL, count2 INTEGER NOT NULL, extra INTEGER NOT NULL,"
    " minimum INTEGER NOT NULL DEFAULT 0, maximum INTEGER NOT NULL DEFAULT 0,"
    " calibration BLOB NOT NULL DEFAULT x'',"
    " counts BLOB NOT NULL);"
    "CREATE TABLE calibration ("
    " serial INTEGER NOT NULL REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " number INTEGER NOT NULL, text BLOB NOT NULL, PRIMARY KEY (serial, number));";

// What layout version 2 adds. Reals are kept as 8-byte little-endian blobs, not as SQL
// REAL: the database may store an integral REAL as an integer and give -0.0 back as 0,
// and a NaN as NULL; a blob gives every bit back. An unknown time is NULL.
constexpr const char* kSchemaV2 =
    "CREATE TABLE acquisition ("
    " serial INTEGER PRIMARY KEY REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " live BLOB, real BLOB,"
    " start BLOB NOT NULL DEFAULT x'', start_local INTEGER NOT NULL DEFAULT 0,"
    " detector BLOB NOT NULL DEFAULT x'', geometry BLOB NOT NULL DEFAULT x'');"
    "CREATE TABLE width_calibration ("
    " serial INTEGER PRIMARY KEY REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " coefficients BLOB NOT NULL,"  // a, b, c, then the covariance row by row: 12 reals
    " note BLOB NOT NULL DEFAULT x'');"
    "CREATE TABLE efficiency_curve (name BLOB PRIMARY KEY, json BLOB NOT NULL);"
    "CREATE TABLE checksum ("
    " serial INTEGER PRIMARY KEY REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " block INTEGER NOT NULL, sums BLOB NOT NULL, meta INTEGER NOT NULL);";

// What layout version 3 adds: the detector kind of an acquisition ("hpge", "scintillator",
// empty when unknown).
constexpr const char* kSchemaV3 = "ALTER TABLE acquisition ADD COLUMN kind BLOB NOT NULL DEFAULT x'';";

// Tables a store of each version must hold (version 1: the first two).
constexpr const char* kTables[] = {"spectrum",          "calibration",      "acquisition",
                                   "width_calibration", "efficiency_curve", "checksum"};
// Version 1 needs only the first two names of kTables. Version 2 and later need all six, because
// version 3 adds a column but no table.
constexpr int kTableCountV1 = 2;
constexpr int kTableCountV2 = 6;

// Reals of the version 2 records.
constexpr int kWidthReals = 12;

// Largest serial number an identifier can carry (two 16-bit halves).
constexpr sqlite3_int64 kMaxSerial = 0xffffffffLL;

// SQLite keeps the integers of its file header big-endian. connect reads the user version at
// offset 60 and the application id at offset 68 with this.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string pack_reals(const double* v, size_t n) {
  std::string out(8 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = std::bit_cast<uint64_t>(v[i]);
    for (int k = 0; k < 8; ++k)
      out[8 * i + static_cast<size_t>(k)] = static_cast<char>(b >> (8 * k));
  }
  return out;
}
// False when the blob does not hold exactly n reals.
bool unpack_reals(const std::string& in, double* v, size_t n) {
  // The width record needs exactly 96 bytes (12 reals), and a time needs 8; any other length
  // counts as damage.
  if (in.size() != 8 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = 0;
    // Walking from byte 7 down to byte 0 shifts byte 0 in last, so it ends up least significant,
    // undoing pack_reals.
    for (int k = 7; k >= 0; --k)
      b = (b << 8) | static_cast<unsigned char>(in[8 * i + static_cast<size_t>(k)]);
    v[i] = std::bit_cast<double>(b);
  }
  return true;
}


// A prepared statement with bound parameters; finalized on scope exit.
class Stmt {
 public:
  // The result of preparing is kept in rc_ for prepared() to report. Callers that check it turn a
  // bad statement into sql_fail before binding.
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  // A statement of the connection's cache (SqliteStore::cached): reset, not finalized.
  explicit Stmt(sqlite3_stmt* cached) : s_(cached), cached_(true) {
    rc_ = cached ? SQLITE_OK : SQLITE_ERROR;
  }
  // An own statement is finalized. A cached one stays with the connection and is only reset with
  // its bindings cleared, so the next Stmt made from the cache starts fresh.
  ~Stmt() {
    if (!cached_) {
      sqlite3_finalize(s_);
    } else if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  int prepared() const { return rc_; }
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind_null(int i) { sqlite3_bind_null(s_, i); }
  bool null(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  int type(int c) { return sqlite3_column_type(s_, c); }
  void bind(int i, std::string_view b) {
    // SQLite binds NULL when handed a null pointer, and an empty view may carry one. Binding ""
    // with size 0 instead stores the empty blob x'' that the NOT NULL text columns need.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step.
    sqlite3_bind_blob64(s_, i, b.empty() ? "" : b.data(), b.size(), SQLITE_TRANSIENT);
  }
  // Binds a blob of the given number of zero bytes without building it in memory. put uses it for
  // a spectrum defined without counts.
  void bind_zero(int i, int64_t bytes) {
    sqlite3_bind_zeroblob64(s_, i, static_cast<sqlite3_uint64>(bytes));
  }
  void bind_bytes(int i, const void* p, size_t n) {
    sqlite3_bind_blob64(s_, i, n ? p : "", n, SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }
  int64_t integer(int c) { return sqlite3_column_int64(s_, c); }
  // SQLite gives a null pointer for a zero-length blob, which becomes the empty string. The size
  // is asked after the pointer, the order the library requires.
  std::string bytes(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    const int n = sqlite3_column_bytes(s_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  const void* blob(int c) { return sqlite3_column_blob(s_, c); }
  int blob_size(int c) { return sqlite3_column_bytes(s_, c); }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
  bool cached_ = false;
};


// The text shows the two numbers that ident_of makes of the serial, as messages about damage name
// them.
std::string identifier(uint32_t serial) {
  const Ident id = ident_of(serial);
  return "identifier " + std::to_string(id.n1) + "," + std::to_string(id.n2);
}



}  // namespace

// Closes the connection with the same steps as disconnect: an open batch is rolled back, and a
// read is ended.
SqliteStore::~SqliteStore() { disconnect(); }

// Turns a SQLite result into a store status and its text. rc & 0xff drops the extended part
// switched on at connect; for example SQLITE_IOERR_WRITE (778) becomes SQLITE_IOERR (10). With no
// connection, the text comes from the code alone.
int32_t SqliteStore::sql_fail(int rc, const std::string& what) {
  const std::string detail =
      what + " (" + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + ") in " + path_;
  // A full disk is named first, whether SQLite reports it directly or the system error behind
  // another code is ENOSPC.
  if ((rc & 0xff) == SQLITE_FULL || (db_ && sqlite3_system_errno(db_) == ENOSPC))
    return fail(kIoError, "disk full: " + detail + "; the store is as it was before");
  // A write refused by the file size limit (SIGXFSZ ignored: EFBIG) shows as a plain I/O
  // error, often at a later call than the write: with a finite limit set, it is the cause.
  rlimit fsize{};
  if ((rc & 0xff) == SQLITE_IOERR && ::getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
      fsize.rlim_cur != RLIM_INFINITY)
    return fail(kIoError, "file size limit reached (ulimit -f allows " +
                              std::to_string(fsize.rlim_cur) + " bytes): " + detail +
                              "; the store is as it was before");
  // The busy wait is kBusyTimeoutMs; the text shows it in whole seconds, so 5000 ms reads as 5 s.
  // Any constraint failure is reported as a name that exists already.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fail(kBusy, "store busy: another process kept it locked for " +
                             std::to_string(kBusyTimeoutMs / 1000) + " s: " + detail +
                             "; nothing was changed, try again");
    case SQLITE_READONLY:
    case SQLITE_PERM: return fail(kReadOnly, "read-only store: " + detail);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return fail(kDamaged, "damaged file: " + detail);
    case SQLITE_CONSTRAINT: return fail(kExists, "spectrum exists already: " + detail);
    default: return fail(kIoError, "store failure: " + detail);
  }
}

int32_t SqliteStore::exec(const char* sql, const char* what) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? kOk : sql_fail(rc, what);
}

int32_t SqliteStore::create(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return fail(kExists, "store exists already: " + path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    // The application id and user version written here are what connect later reads from the
    // header at offsets 68 and 60.
    const std::string sql =
        "PRAGMA journal_mode=WAL; PRAGMA application_id=" + std::to_string(kApplicationId) +
        "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; BEGIN; " + kSchemaV1 +
        kSchemaV2 + kSchemaV3 + " COMMIT;";
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    std::remove(path.c_str());
    return fail(kIoError, "cannot create store " + path + ": " + msg);
  }
  sqlite3_close(db);
  return kOk;
}

namespace {
// The library's start-up allocations are sized for long-lived servers: a bulk page cache
// and a lookaside pool per connection. The programs make one short connection, for which
// each allocated page the system must hand over costs more than it saves.
void configure_library() {
  // sqlite3_config only takes effect before the library initializes, so it runs once per process,
  // ahead of the first open in connect.
  static bool done = false;
  if (done) return;
  done = true;
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
}
}  // namespace

// Steps in order: set up the library, judge the file by stat and its raw header, decide whether it
// can be written, open it, then check its tables and journal mode. A second call while connected
// does nothing.
int32_t SqliteStore::connect() {
  configure_library();
  if (db_) return kOk;
  // The path is taken from store_path only once; a later connect reuses it.
  if (path_.empty()) path_ = store_path();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(kNoStore, "no store: " + path_ + " does not exist");
    return fail(kIoError, "store failure: cannot reach " + path_ + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return fail(kNotStore, "not a spectrum store: " + path_ + " is not a file");
  // Judge the file by its header before SQLite touches it: a foreign file must not be
  // changed in any way (no journal mode, no schema, nothing).
  unsigned char header[kHeaderSize] = {};
  std::FILE* f = std::fopen(path_.c_str(), "rb");
  if (!f)
    return fail(kIoError, "store failure: cannot read " + path_ + ": " + std::strerror(errno));
  const size_t got = std::fread(header, 1, kHeaderSize, f);
  std::fclose(f);
  // A file shorter than the 100-byte header fails here, an empty file included. SQLite would treat
  // an empty file as a new database, and this keeps such a file from being changed.
  if (got < kHeaderSize || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return fail(kNotStore, "not a spectrum store: " + path_ + " is not an SQLite database");
  if (be32(header + 68) != static_cast<uint32_t>(kApplicationId))
    return fail(kNotStore,
                "not a spectrum store: " + path_ + " is an SQLite database of another application");
  // Example: a file with user version 4 when kSchemaVersion is 3 is refused rather than opened
  // with tables this code does not know.
  const uint32_t version = be32(header + 60);
  if (version < static_cast<uint32_t>(kOldestSchemaVersion) ||
      version > static_cast<uint32_t>(kSchemaVersion))
    return fail(kNotStore, "not a spectrum store: " + path_ + " has store layout version " +
                               std::to_string(version) + ", expected " +
                               std::to_string(kOldestSchemaVersion) + " to " +
                               std::to_string(kSchemaVersion));
  // version_ decides, from here on, which tables and columns every query touches.
  version_ = static_cast<int32_t>(version);
  // A store this process cannot write (the file, or the folder where the journal files
  // live: a read-only mount, an archive) is opened read-only, through the ordinary
  // locking of the library, so that a writer elsewhere stays visible and safe: in WAL
  // mode through the existing -shm file, in rollback mode through the file's locks. (An
  // "immutable" open would need no locks but would read torn pages while a writer works.)
  const std::string folder = [&] {
    // The folder of the path: "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x". The
    // journal or WAL files are made there.
    const size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path_.substr(0, slash);
  }();
  // Read-only when asked for, when the file cannot be written, or when its folder cannot be
  // written, since a writer must be able to create its journal files there.
  read_only_ = force_read_only_ || ::access(path_.c_str(), W_OK) != 0 ||
               ::access(folder.c_str(), W_OK) != 0;
  // Header byte 18 is 2 when the file is in WAL mode; the mode matters for the read-only failure
  // below and for switching back to WAL.
  const bool wal = header[18] == 2;
  // No SQLITE_OPEN_CREATE: a file that vanished in between is not silently remade.
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    const int32_t s = sql_fail(rc, "cannot open store");
    sqlite3_close(db_);
    db_ = nullptr;
    return s;
  }
  // A locked store is waited on for up to kBusyTimeoutMs before SQLITE_BUSY reaches sql_fail.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Extended codes are switched on so that system errors keep their detail; every comparison of a
  // result code therefore masks with 0xff.
  sqlite3_extended_result_codes(db_, 1);
  // Foreign keys are off by default on each connection. Without this, deleting a spectrum would
  // leave its calibration, acquisition, width and checksum rows behind instead of cascading.
  int32_t s = exec("PRAGMA foreign_keys=ON", "cannot set up the connection");
  if (s == kOk) {
    // The tables are looked up in the schema the library reads once for every statement
    // (no statement of its own compiled and run for the check).
    const int want = version_ >= 2 ? kTableCountV2 : kTableCountV1;
    int have = 0;
    rc = SQLITE_OK;
    // Asking for a table's metadata with no column only checks that the table exists. A plain
    // SQLITE_ERROR means the table is missing, and the loop goes on to count. Any other code stops
    // the loop, such as failing to open the -shm file of a read-only WAL store.
    for (int t = 0; t < want && rc == SQLITE_OK; ++t) {
      rc = sqlite3_table_column_metadata(db_, "main", kTables[t], nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) ++have;
      else if (rc == SQLITE_ERROR && sqlite3_errcode(db_) == SQLITE_ERROR)
        rc = SQLITE_OK;  // no such table: counted as missing below
    }
    if (rc != SQLITE_OK && read_only_ && wal &&
        ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN))
      s = fail(
          kReadOnly,
          "read-only store: " + path_ + " is in WAL mode and its shared-memory file " + path_ +
              "-shm can neither be found nor made here; 'specstore archive', run where the store "
              "can be written, makes it readable from a read-only place");
    else if (rc != SQLITE_OK) s = sql_fail(rc, "cannot read the store's tables");
    else if (have != want)
      s = fail(kDamaged, "damaged file: " + path_ + " lacks the spectrum tables");
  }
  // A store archived for a read-only place (rollback journal) goes back to WAL mode at
  // the first connection that can write it, so that writers and readers do not wait for
  // each other again.
  if (s == kOk && !read_only_ && !wal)
    s = exec("PRAGMA journal_mode=WAL", "cannot set the journal mode");
  // Any failure after opening closes the handle and clears db_, so the next connect starts again
  // from the file checks.
  if (s != kOk) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return s;
}

// A prepared statement kept for the life of the connection: the statements every read
// runs (extent, checksums, description) would otherwise be compiled again each time.
sqlite3_stmt* SqliteStore::cached(const char* sql) {
  // Searches cache_ for this SQL. A statement that fails to prepare is not kept, so the next call
  // tries again and returns null again.
  for (auto& [text, stmt] : cache_)
    if (text == sql) return stmt;
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells the library that the statement is kept long, so it is not
  // built in the short-lived memory pools.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  cache_.emplace_back(sql, stmt);
  return stmt;
}

// Order matters. The blob handle goes first, then any batch is rolled back and the read ended. The
// cached statements are finalized before closing, because sqlite3_close refuses to close a
// connection that still has unfinalized statements.
void SqliteStore::disconnect() {
  if (!db_) return;
  close_blob();
  if (batch_) rollback();
  if (reading_) end_read();
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

// The checksum state (sums_, checked_, block_) belongs to the open blob handle only. After the
// handle closes, every block is checked again at its next read.
void SqliteStore::close_blob() {
  if (blob_) sqlite3_blob_close(blob_);
  blob_ = nullptr;
  blob_serial_ = 0;
  sums_.clear();
  checked_.clear();
  block_ = 0;
}

// A plain BEGIN is deferred: the snapshot starts at the first read that follows, and later reads
// see the same data. Inside a read, a batch or a change it does nothing, so reads then run in that
// transaction.
int32_t SqliteStore::begin_read() {
  if (reading_ || batch_ || writing_) return kOk;
  const int32_t s = exec("BEGIN", "cannot begin a read");
  if (s == kOk) reading_ = true;
  return s;
}

// Forgetting described_ and the checked blocks makes the next snapshot verify descriptions and
// counts again, since another process may have changed them in between.
int32_t SqliteStore::end_read() {
  close_blob();
  described_.clear();
  if (!reading_) return kOk;
  reading_ = false;
  return exec("COMMIT", "cannot end a read");
}

// Ends the read snapshot so that other writers' changes become visible, but never inside a batch,
// whose transaction must stay open until commit or rollback.
void SqliteStore::release() {
  if (db_ && !batch_) end_read();
}

// Runs f as one change: inside begin()..commit() as part of it, else in its own
// BEGIN IMMEDIATE transaction, committed when f succeeds and rolled back otherwise.
template <class F>
int32_t SqliteStore::change(F&& f) {
  // Inside a batch, f joins that transaction, and a failure is undone only when the batch rolls
  // back. Otherwise the read is ended first, because SQLite cannot begin a transaction inside
  // another. BEGIN IMMEDIATE takes the write lock at once, and writing_ keeps begin_read from
  // opening a snapshot during f.
  if (!db_) return fail(kNotConnected, "not connected to a store");
  if (batch_) return f();
  int32_t s = end_read();
  if (s != kOk) return s;
  s = exec("BEGIN IMMEDIATE", "cannot begin a change");
  if (s != kOk) return s;
  writing_ = true;
  s = f();
  writing_ = false;
  // The blob handle and its checksums are dropped before COMMIT or ROLLBACK, so none of that state
  // outlives the change.
  close_blob();
  if (s == kOk) {
    s = exec("COMMIT", "cannot commit a change");
    // The commit's failure text stands (a full disk, a busy store), not the rollback's.
    if (s != kOk) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    // f's failure text stands; the rollback's own outcome adds nothing to it.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return s;
}

// Opens a batch: changes made until commit or rollback share one BEGIN IMMEDIATE transaction, and
// change runs each one inside it.
int32_t SqliteStore::begin() {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = end_read();
  if (s == kOk) s = exec("BEGIN IMMEDIATE", "cannot begin a change");
  if (s == kOk) batch_ = true;
  return s;
}

// batch_ is cleared before COMMIT, and a failed commit is rolled back, so the connection never
// stays inside a transaction it believes is closed.
int32_t SqliteStore::commit() {
  close_blob();
  batch_ = false;
  const int32_t s = exec("COMMIT", "cannot commit the change");
  if (s != kOk) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return s;
}

// The blob handle is closed even without a batch; ROLLBACK runs only when a batch is open.
void SqliteStore::rollback() {
  close_blob();
  if (!batch_) return;
  batch_ = false;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int32_t SqliteStore::find(std::string_view name, Ident& id) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  // The name is compared as a blob, byte for byte, so case and trailing bytes count.
  Stmt q(db_, "SELECT serial FROM spectrum WHERE name = ?1");
  if (q.prepared() != SQLITE_OK) return sql_fail(q.prepared(), "cannot look up " + quoted_name(name));
  q.bind(1, name);
  const int rc = q.step();
  if (rc == SQLITE_ROW) {
    id = ident_of(static_cast<uint32_t>(q.integer(0)));
    return kOk;
  }
  if (rc == SQLITE_DONE) return fail(kNoSpectrum, "no such spectrum: " + quoted_name(name));
  return sql_fail(rc, "cannot look up " + quoted_name(name));
}

int32_t SqliteStore::rename(Ident id, std::string_view name) {
  return change([&]() -> int32_t {
    // Another spectrum holding the name fails with kExists before anything changes. The name is
    // part of the description, so a successful rename reseals it.
    Stmt q(db_, "SELECT serial FROM spectrum WHERE name = ?1 AND serial <> ?2");
    q.bind(1, name);
    q.bind(2, serial_of(id));
    int rc = q.step();
    if (rc == SQLITE_ROW) return fail(kExists, "spectrum exists already: " + quoted_name(name));
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot rename");
    Stmt u(db_, "UPDATE spectrum SET name = ?1 WHERE serial = ?2");
    u.bind(1, name);
    u.bind(2, serial_of(id));
    rc = u.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot rename");
    // No updated row means no spectrum has this serial; the change is then rolled back with
    // no_spectrum.
    return sqlite3_changes(db_) == 1 ? reseal(serial_of(id)) : no_spectrum(id);
  });
}

// Extent of a spectrum inside the read snapshot (or the open change).
int32_t SqliteStore::locate(Ident id, Extent& e) {
  // Gives the extent of a spectrum inside the snapshot or the open change. It also checks that the
  // spectrum exists, which the record and text methods rely on before touching other tables.
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  // While the counts of this spectrum are open, their extent was read in this same snapshot or
  // change, so it is reused without a query.
  if (blob_ && blob_serial_ == serial_of(id)) {
    e = blob_extent_;
    return kOk;
  }
  Stmt q(cached("SELECT first, count, first2, count2, extra FROM spectrum WHERE serial = ?1"));
  if (q.prepared() != SQLITE_OK) return sql_fail(q.prepared(), "cannot read a spectrum");
  q.bind(1, serial_of(id));
  const int rc = q.step();
  if (rc == SQLITE_DONE) return no_spectrum(id);
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read a spectrum");
  e.first = static_cast<int32_t>(q.integer(0));
  e.count = static_cast<int32_t>(q.integer(1));
  e.first2 = static_cast<int32_t>(q.integer(2));
  e.count2 = static_cast<int32_t>(q.integer(3));
  e.extra = static_cast<int32_t>(q.integer(4));
  // A read checks the spectrum's description once a snapshot; a change reseals it anyway.
  if (reading_ &&
      std::find(described_.begin(), described_.end(), serial_of(id)) == described_.end()) {
    // Only in a read snapshot: during a change reading_ is false, so a spectrum about to be
    // resealed is not checked against its old sum.
    s = verify_description(serial_of(id));
    if (s != kOk) return s;
    described_.push_back(serial_of(id));
  }
  return kOk;
}

int32_t SqliteStore::extent(Ident id, Extent& e) { return locate(id, e); }

int32_t SqliteStore::extremes(Ident id, int32_t& min, int32_t& max) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  Stmt q(db_, "SELECT minimum, maximum FROM spectrum WHERE serial = ?1");
  q.bind(1, serial_of(id));
  const int rc = q.step();
  if (rc == SQLITE_DONE) return no_spectrum(id);
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read the extremes");
  min = static_cast<int32_t>(q.integer(0));
  max = static_cast<int32_t>(q.integer(1));
  return kOk;
}

// The extremes are part of the description checksum (columns first to maximum), so a stored change
// is resealed.
int32_t SqliteStore::set_extremes(Ident id, int32_t min, int32_t max) {
  return change([&]() -> int32_t {
    Stmt u(db_, "UPDATE spectrum SET minimum = ?1, maximum = ?2 WHERE serial = ?3");
    u.bind(1, min);
    u.bind(2, max);
    u.bind(3, serial_of(id));
    const int rc = u.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store the extremes");
    return sqlite3_changes(db_) == 1 ? reseal(serial_of(id)) : no_spectrum(id);
  });
}

// Opens (or keeps) the incremental blob handle on a spectrum's counts, so that a range is
// read without loading the whole spectrum.
int32_t SqliteStore::open_blob(Ident id, bool writable) {
  // An open handle is kept when it is for this spectrum and can do what is asked: a read after a
  // write reuses the writable handle, while a write after a read reopens the handle writable.
  const uint32_t serial = serial_of(id);
  if (blob_ && blob_serial_ == serial && (blob_writable_ || !writable)) return kOk;
  Extent e;
  int32_t s = locate(id, e);
  if (s != kOk) return s;
  close_blob();
  // The counts column is opened by rowid, which is the serial since serial is the INTEGER PRIMARY
  // KEY.
  const int rc =
      sqlite3_blob_open(db_, "main", "spectrum", "counts", serial, writable ? 1 : 0, &blob_);
  if (rc != SQLITE_OK) {
    blob_ = nullptr;
    return sql_fail(rc, "cannot reach the counts");
  }
  blob_serial_ = serial;
  blob_writable_ = writable;
  blob_extent_ = e;
  // For example, count 1024 with count2 0 is 1024 cells, and the blob must hold exactly 4096
  // bytes; count 100 with count2 50 needs 20000 bytes.
  const int64_t cells = static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
  if (sqlite3_blob_bytes(blob_) != 4 * cells) {
    const int64_t have = sqlite3_blob_bytes(blob_);
    close_blob();
    return fail(kDamaged, "damaged file: spectrum " + quoted_name(name_of(serial)) + " (" +
                              identifier(serial) + "): its counts hold " + std::to_string(have) +
                              " bytes where its extent of " + std::to_string(cells) +
                              " channels needs " + std::to_string(4 * cells) + ", in " + path_);
  }
  // A store of version 1 has no checksum table: block_ stays 0, and read goes the unchecked way.
  if (version_ < 2) return kOk;
  Stmt q(cached("SELECT block, sums FROM checksum WHERE serial = ?1"));
  q.bind(1, serial);
  const int rc2 = q.step();
  if (rc2 == SQLITE_DONE) return kOk;  // made before checksums: unverified
  if (rc2 != SQLITE_ROW) {
    close_blob();
    return sql_fail(rc2, "cannot read the checksums");
  }
  const int64_t block = q.integer(0);
  const std::string sums = q.bytes(1);
  // The number of blocks, rounded up: cells 10000 with block 4096 gives 3 blocks and 24 bytes of
  // sums. A block of 0 or less gives -1, so the size test below fails.
  const int64_t blocks = block > 0 ? (cells + block - 1) / block : -1;
  if (block <= 0 || block > kMaxCounts || static_cast<int64_t>(sums.size()) != 8 * blocks) {
    close_blob();
    return fail(kDamaged, "damaged file: the checksums of spectrum " + quoted_name(name_of(serial)) +
                              " (" + identifier(serial) + ") do not fit its " +
                              std::to_string(cells) + " channels, in " + path_);
  }
  block_ = static_cast<int32_t>(block);
  sums_.resize(static_cast<size_t>(blocks));
  // Each sum is 8 bytes, least significant first, as seal and write store them.
  for (size_t i = 0; i < sums_.size(); ++i) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
      v = (v << 8) | static_cast<unsigned char>(sums[8 * i + static_cast<size_t>(k)]);
    sums_[i] = v;
  }
  // No block has been checked yet; read_checked checks each block at its first read under this
  // handle.
  checked_.assign(sums_.size(), false);
  return kOk;
}

// The bytes of block `block` of the open counts (the last block may be short).
int32_t SqliteStore::block_bytes(int64_t block, unsigned char* buf, int& bytes) {
  // The last block is cut at the end of the counts: cells 10000 with block_ 4096 makes block 2
  // hold cells 8192 to 9999, that is 1808 values or 7232 bytes.
  const int64_t cells = static_cast<int64_t>(blob_extent_.count) *
                        (blob_extent_.count2 > 0 ? blob_extent_.count2 : 1);
  const int64_t b0 = block * block_, b1 = std::min<int64_t>(b0 + block_, cells);
  bytes = static_cast<int>(4 * (b1 - b0));
  const int rc = sqlite3_blob_read(blob_, buf, bytes, static_cast<int>(4 * b0));
  return rc == SQLITE_OK ? kOk : sql_fail(rc, "cannot read the counts");
}

// "channels A to B" (one-dimensional) or "channels A to B of rows C to D" of a block.
std::string SqliteStore::block_place(int64_t block) const {
  const Extent& e = blob_extent_;
  const int64_t cells = static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
  const int64_t b0 = block * block_, b1 = std::min<int64_t>(b0 + block_, cells) - 1;
  if (e.count2 <= 0)
    return "channels " + std::to_string(e.first + b0) + " to " + std::to_string(e.first + b1);
  const auto at = [&](int64_t i) {
    return "channel " + std::to_string(e.first + i % e.count) + " of row " +
           std::to_string(e.first2 + i / e.count);
  };
  return "counts from " + at(b0) + " to " + at(b1);
}

// Reads count values from each of the asked rows into out, row r at r times count. A count2 of 0
// or less reads the single row at the extent's first2. Counts with checksums go through
// read_checked.
int32_t SqliteStore::read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                          int32_t* out) {
  int32_t s = open_blob(id, false);
  if (s != kOk) return s;
  if (block_ > 0) return read_checked(first, count, first2, count2, out);
  const int32_t rows = count2 > 0 ? count2 : 1;
  const int32_t row0 = count2 > 0 ? first2 : blob_extent_.first2;
  if constexpr (std::endian::native == std::endian::little) {
    // The stored bytes are the counts as they are: each row in one call, straight into
    // the caller's array.
    for (int32_t r = 0; r < rows && count > 0; ++r) {
      const int64_t base = element_index(blob_extent_, first, row0 + r);
      const int rc = sqlite3_blob_read(blob_, out + static_cast<int64_t>(r) * count, 4 * count,
                                       static_cast<int>(4 * base));
      if (rc != SQLITE_OK) {
        close_blob();
        return sql_fail(rc, "cannot read the counts");
      }
    }
    return kOk;
  }
  // Converted in pieces so that a large read needs no buffer of its own size.
  unsigned char chunk[4096];
  // 4096 bytes convert 1024 counts at a time.
  constexpr int32_t kChunkValues = sizeof chunk / 4;
  for (int32_t r = 0; r < rows; ++r) {
    const int64_t base = element_index(blob_extent_, first, row0 + r);
    for (int32_t done = 0; done < count;) {
      const int32_t n = std::min(kChunkValues, count - done);
      const int rc = sqlite3_blob_read(blob_, chunk, 4 * n, static_cast<int>(4 * (base + done)));
      if (rc != SQLITE_OK) {
        close_blob();
        return sql_fail(rc, "cannot read the counts");
      }
      counts_from_le(chunk, static_cast<size_t>(n), out + static_cast<int64_t>(r) * count + done);
      done += n;
    }
  }
  return kOk;
}

// A read of a spectrum with checksums: whole blocks are read, each checked the first time
// this snapshot reads it, and the asked part of each copied out.
int32_t SqliteStore::read_checked(int32_t first, int32_t count, int32_t first2, int32_t count2,
                                  int32_t* out) {
  // Used only while block_ is non-zero, that is when open_blob found checksums for the open
  // spectrum. It keeps the same output layout as read.
  const int32_t rows = count2 > 0 ? count2 : 1;
  const int32_t row0 = count2 > 0 ? first2 : blob_extent_.first2;
  std::vector<unsigned char>& buf = block_buffer_;
  const int64_t cells = static_cast<int64_t>(blob_extent_.count) *
                        (blob_extent_.count2 > 0 ? blob_extent_.count2 : 1);
  // Checks block b against its sum: bytes are its stored bytes.
  const auto check = [&](int64_t b, const unsigned char* bytes, size_t n) -> int32_t {
    // Each block's hash is seeded with its index, so two blocks with equal bytes still have
    // different sums, and moving a block is detected.
    if (hash_bytes(bytes, n, static_cast<uint64_t>(b)) != sums_[static_cast<size_t>(b)]) {
      const std::string place = block_place(b);
      const uint32_t serial = blob_serial_;
      close_blob();
      return fail(kDamaged, "damaged file: counts of spectrum " + quoted_name(name_of(serial)) +
                                " (" + identifier(serial) + "), " + place +
                                ", do not match their checksum in " + path_);
    }
    checked_[static_cast<size_t>(b)] = true;
    return kOk;
  };
  for (int32_t r = 0; r < rows && count > 0; ++r) {
    const int64_t base = element_index(blob_extent_, first, row0 + r);
    const int64_t end = base + count;
    // The blocks a row touches: base 4000 and count 200 with block_ 4096 end at 4200, spanning
    // blocks 0 and 1, each cut by the row.
    const int64_t b0 = base / block_, b1 = (end - 1) / block_;
    int32_t* const dest = out + static_cast<int64_t>(r) * count;
    if constexpr (std::endian::native == std::endian::little) {
      // The row in one call straight into the caller's array (the stored bytes are the
      // counts); a block wholly inside it is checked there, a block the row cuts is read
      // whole on its own to be checked. Each block once per snapshot.
      int rc = sqlite3_blob_read(blob_, dest, 4 * count, static_cast<int>(4 * base));
      for (int64_t b = b0; b <= b1 && rc == SQLITE_OK; ++b) {
        if (checked_[static_cast<size_t>(b)]) continue;
        const int64_t c0 = b * block_, c1 = std::min<int64_t>(c0 + block_, cells);
        int32_t s;
        // A block that lies wholly inside the copied row is checked from the caller's array, with
        // no second read.
        if (c0 >= base && c1 <= end) {
          s = check(b, reinterpret_cast<const unsigned char*>(dest + (c0 - base)),
                    static_cast<size_t>(4 * (c1 - c0)));
        } else {
          buf.resize(4 * static_cast<size_t>(block_));
          int bytes = 0;
          s = block_bytes(b, buf.data(), bytes);
          if (s == kOk) s = check(b, buf.data(), static_cast<size_t>(bytes));
          else close_blob();
        }
        if (s != kOk) return s;
      }
      // The row's own read result is looked at after the checks; the loop above runs only while
      // that read succeeded.
      if (rc != SQLITE_OK) {
        close_blob();
        return sql_fail(rc, "cannot read the counts");
      }
      continue;
    }
    // Elsewhere: the whole blocks the row touches, in one call, each block not yet checked
    // in this snapshot checked before any of it is handed out.
    const int64_t from = b0 * block_, to = std::min<int64_t>((b1 + 1) * block_, cells);
    buf.resize(4 * static_cast<size_t>(to - from));
    const int rc =
        sqlite3_blob_read(blob_, buf.data(), static_cast<int>(4 * (to - from)),
                          static_cast<int>(4 * from));
    if (rc != SQLITE_OK) {
      close_blob();
      return sql_fail(rc, "cannot read the counts");
    }
    for (int64_t b = b0; b <= b1; ++b) {
      if (checked_[static_cast<size_t>(b)]) continue;
      const int64_t c0 = b * block_, c1 = std::min<int64_t>(c0 + block_, cells);
      const int32_t s = check(b, buf.data() + 4 * (c0 - from), static_cast<size_t>(4 * (c1 - c0)));
      if (s != kOk) return s;
    }
    // Only the asked cells, starting at base, are converted into the caller's array.
    counts_from_le(buf.data() + 4 * (base - from), static_cast<size_t>(count), dest);
  }
  return kOk;
}

// Writes count values for each asked row, in chunks of 1024 converted to little-endian. Then, if
// the spectrum has checksums, each block touched is read back whole, its sum is recomputed, and
// all sums are stored in one UPDATE, all inside one change. The description checksum is not
// touched, as counts are not part of it.
int32_t SqliteStore::write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                           const int32_t* in) {
  return change([&]() -> int32_t {
    int32_t s = open_blob(id, true);
    if (s != kOk) return s;
    const int32_t rows = count2 > 0 ? count2 : 1;
    const int32_t row0 = count2 > 0 ? first2 : blob_extent_.first2;
    unsigned char chunk[4096];
    constexpr int32_t kChunkValues = sizeof chunk / 4;
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t base = element_index(blob_extent_, first, row0 + r);
      for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(kChunkValues, count - done);
        counts_to_le(in + static_cast<int64_t>(r) * count + done, static_cast<size_t>(n), chunk);
        const int rc = sqlite3_blob_write(blob_, chunk, 4 * n, static_cast<int>(4 * (base + done)));
        if (rc != SQLITE_OK) return sql_fail(rc, "cannot write the counts");
        done += n;
      }
    }
    // A spectrum without checksums stays unverified; there is nothing to update.
    if (block_ == 0) return kOk;
    // New checksums of the blocks written.
    std::vector<unsigned char>& buf = block_buffer_;
    buf.resize(4 * static_cast<size_t>(block_));
    for (int32_t r = 0; r < rows && count > 0; ++r) {
      const int64_t base = element_index(blob_extent_, first, row0 + r);
      // Every block the row touches, partly or wholly: base 4000 and count 200 with block_ 4096
      // recompute blocks 0 and 1.
      for (int64_t b = base / block_; b * block_ < base + count; ++b) {
        int bytes = 0;
        s = block_bytes(b, buf.data(), bytes);
        if (s != kOk) return s;
        sums_[static_cast<size_t>(b)] =
            hash_bytes(buf.data(), static_cast<size_t>(bytes), static_cast<uint64_t>(b));
        // The new sum was made from the stored bytes, so the block needs no check at its next read
        // under this handle.
        checked_[static_cast<size_t>(b)] = true;
      }
    }
    std::string packed(8 * sums_.size(), '\0');
    for (size_t i = 0; i < sums_.size(); ++i)
      for (int k = 0; k < 8; ++k)
        packed[8 * i + static_cast<size_t>(k)] = static_cast<char>(sums_[i] >> (8 * k));
    Stmt u(db_, "UPDATE checksum SET sums = ?1 WHERE serial = ?2");
    u.bind(1, packed);
    u.bind(2, blob_serial_);
    const int rc = u.step();
    return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot store the checksums");
  });
}

// A new spectrum with no counts: put stores zero bytes for its extent, seals them as zeros, and
// gives back its serial as the identifier. A name in use fails with kExists.
int32_t SqliteStore::define(const Extent& e, std::string_view name, Ident& id) {
  Record rec;
  rec.name = name;
  rec.extent = e;
  return change([&]() -> int32_t {
    const int32_t s = put(rec, false);
    if (s == kOk) id = ident_of(rec.serial);
    return s;
  });
}

// Texts are read inside the snapshot. text_column names the spectrum column for the title, label
// and calibration fields.
int32_t SqliteStore::get_text(Ident id, TextField field, int32_t number, std::string& out) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  if (field == TextField::NumberedCalibration) {
    Extent e;
    // locate makes a missing spectrum fail with no_spectrum rather than give an empty calibration;
    // a missing number gives the empty text.
    s = locate(id, e);
    if (s != kOk) return s;
    Stmt q(db_, "SELECT text FROM calibration WHERE serial = ?1 AND number = ?2");
    q.bind(1, serial_of(id));
    q.bind(2, number);
    const int rc = q.step();
    if (rc == SQLITE_ROW) out = q.bytes(0);
    else if (rc == SQLITE_DONE) out.clear();
    else return sql_fail(rc, "cannot read a calibration");
    return kOk;
  }
  const std::string sql =
      std::string("SELECT ") + text_column(field) + " FROM spectrum WHERE serial = ?1";
  Stmt q(db_, sql.c_str());
  q.bind(1, serial_of(id));
  const int rc = q.step();
  if (rc == SQLITE_DONE) return no_spectrum(id);
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read a text");
  out = q.bytes(0);
  return kOk;
}

// INSERT OR REPLACE replaces the text under an existing (serial, number) key. Every text is part
// of the description, so each stored change is resealed.
int32_t SqliteStore::set_text(Ident id, TextField field, int32_t number, std::string_view text) {
  return change([&]() -> int32_t {
    if (field == TextField::NumberedCalibration) {
      Extent e;
      int32_t s = locate(id, e);
      if (s != kOk) return s;
      Stmt u(db_, "INSERT OR REPLACE INTO calibration (serial, number, text) VALUES (?1, ?2, ?3)");
      u.bind(1, serial_of(id));
      u.bind(2, number);
      u.bind(3, text);
      const int rc = u.step();
      return rc == SQLITE_DONE ? reseal(serial_of(id)) : sql_fail(rc, "cannot store a calibration");
    }
    const std::string sql =
        std::string("UPDATE spectrum SET ") + text_column(field) + " = ?1 WHERE serial = ?2";
    Stmt u(db_, sql.c_str());
    u.bind(1, text);
    u.bind(2, serial_of(id));
    const int rc = u.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store a text");
    return sqlite3_changes(db_) == 1 ? reseal(serial_of(id)) : no_spectrum(id);
  });
}

// Stores a whole record as one change, so a failure at any step leaves the store as it was.
int32_t SqliteStore::store(Record& rec, bool replace) {
  return change([&]() -> int32_t { return put(rec, replace); });
}

// Checks the extent and counts, finds a spectrum of the same name, then updates it in place or
// inserts a new one. It writes the calibrations, then the version 2 records and checksums. It must
// run inside a change, which rolls everything back when a later step fails.
int32_t SqliteStore::put(Record& rec, bool replace) {
  {
    close_blob();
    const int64_t cells =
        static_cast<int64_t>(rec.extent.count) * (rec.extent.count2 > 0 ? rec.extent.count2 : 1);
    // count and count2 are each below 2^31, so their product fits in int64 before it is compared
    // with kMaxCounts.
    if (rec.extent.count < 0 || rec.extent.count2 < 0 || cells > kMaxCounts)
      return fail(kBadArgument,
                  "spectrum " + quoted_name(rec.name) + " too large or of negative extent");
    // Empty counts mean all zero; otherwise the number of counts must equal the cells exactly.
    if (!rec.counts.empty() && static_cast<int64_t>(rec.counts.size()) != cells)
      return fail(kBadArgument,
                  "spectrum " + quoted_name(rec.name) + ": counts do not match its extent");
    std::vector<unsigned char> bytes;
    if (!rec.counts.empty()) {
      bytes.resize(rec.counts.size() * 4);
      counts_to_le(rec.counts.data(), rec.counts.size(), bytes.data());
    }
    int64_t existing = 0;
    {
      Stmt q(db_, "SELECT serial FROM spectrum WHERE name = ?1");
      q.bind(1, rec.name);
      const int rc = q.step();
      if (rc == SQLITE_ROW) existing = q.integer(0);
      else if (rc != SQLITE_DONE) return sql_fail(rc, "cannot look up " + quoted_name(rec.name));
    }
    // Replacing keeps the old serial, so identifiers given out earlier stay valid; the name is not
    // rebound, as it is unchanged.
    if (existing && !replace) return fail(kExists, "spectrum exists already: " + quoted_name(rec.name));
    const char* sql =
        existing ? "UPDATE spectrum SET title=?2, label=?3, first=?4, count=?5, first2=?6,"
                   " count2=?7, extra=?8, minimum=?9, maximum=?10, calibration=?11, counts=?12"
                   " WHERE serial=?13"
                 : "INSERT INTO spectrum (name, title, label, first, count, first2, count2,"
                   " extra, minimum, maximum, calibration, counts)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    Stmt u(db_, sql);
    if (u.prepared() != SQLITE_OK)
      return sql_fail(u.prepared(), "cannot store " + quoted_name(rec.name));
    if (!existing) u.bind(1, rec.name);
    u.bind(2, rec.title);
    u.bind(3, rec.label);
    u.bind(4, rec.extent.first);
    u.bind(5, rec.extent.count);
    u.bind(6, rec.extent.first2);
    u.bind(7, rec.extent.count2);
    u.bind(8, rec.extent.extra);
    u.bind(9, rec.min);
    u.bind(10, rec.max);
    u.bind(11, rec.calibration);
    if (bytes.empty()) u.bind_zero(12, 4 * cells);
    else u.bind_bytes(12, bytes.data(), bytes.size());
    if (existing) u.bind(13, existing);
    int rc = u.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store " + quoted_name(rec.name));
    // With AUTOINCREMENT, SQLite does not hand out a rowid again after its spectrum is removed, so
    // serials only grow.
    const sqlite3_int64 serial = existing ? existing : sqlite3_last_insert_rowid(db_);
    // An identifier carries 32 bits of serial; past that, the change rolls back and the spectrum
    // is not stored.
    if (serial > kMaxSerial) return fail(kIoError, "store failure: no identifier left in " + path_);
    rec.serial = static_cast<uint32_t>(serial);
    // The numbered calibrations are replaced as a set: the old rows go, then the record's rows are
    // inserted.
    Stmt d(db_, "DELETE FROM calibration WHERE serial = ?1");
    d.bind(1, serial);
    rc = d.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store " + quoted_name(rec.name));
    for (const auto& [number, text] : rec.numbered) {
      Stmt c(db_, "INSERT INTO calibration (serial, number, text) VALUES (?1, ?2, ?3)");
      c.bind(1, serial);
      c.bind(2, number);
      c.bind(3, text);
      rc = c.step();
      if (rc != SQLITE_DONE)
        return sql_fail(rc, "cannot store a calibration of " + quoted_name(rec.name));
    }
    // A version 1 store keeps spectra without acquisition or width. A record carrying either
    // fails, so its enclosing change is rolled back and nothing of the record is kept.
    if (version_ < 2) {
      if (known(rec.acquisition)) return needs_upgrade("acquisition");
      if (rec.width.present) return needs_upgrade("width calibration");
      return kOk;
    }
    int32_t s = put_acquisition(rec.serial, rec.acquisition);
    if (s == kOk) s = put_width(rec.serial, rec.width);
    if (s == kOk) s = seal(rec.serial, rec.counts.empty() ? nullptr : rec.counts.data(), cells);
    return s;
  }
}

// Fills a record from one snapshot. Its description is verified at every call, not once per
// snapshot, and verified tells whether a checksum row exists. With counts, their size is checked,
// then each row is read through read, so the checksums of the counts are checked too.
int32_t SqliteStore::load(Ident id, Record& rec, bool with_counts) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  Stmt q(db_,
         "SELECT serial, name, title, label, first, count, first2, count2, extra, minimum,"
         " maximum, calibration FROM spectrum WHERE serial = ?1");
  q.bind(1, serial_of(id));
  int rc = q.step();
  if (rc == SQLITE_DONE) return no_spectrum(id);
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read a spectrum");
  rec.serial = static_cast<uint32_t>(q.integer(0));
  rec.name = q.bytes(1);
  rec.title = q.bytes(2);
  rec.label = q.bytes(3);
  rec.extent = Extent{static_cast<int32_t>(q.integer(4)), static_cast<int32_t>(q.integer(5)),
                      static_cast<int32_t>(q.integer(6)), static_cast<int32_t>(q.integer(7)),
                      static_cast<int32_t>(q.integer(8))};
  rec.min = static_cast<int32_t>(q.integer(9));
  rec.max = static_cast<int32_t>(q.integer(10));
  rec.calibration = q.bytes(11);
  rec.numbered.clear();
  Stmt c(db_, "SELECT number, text FROM calibration WHERE serial = ?1 ORDER BY number");
  c.bind(1, rec.serial);
  while ((rc = c.step()) == SQLITE_ROW)
    rec.numbered.emplace_back(static_cast<int32_t>(c.integer(0)), c.bytes(1));
  if (rc != SQLITE_DONE) return sql_fail(rc, "cannot read the calibrations");
  s = load_records(rec.serial, rec.acquisition, rec.width);
  if (s != kOk) return s;
  s = verify_description(rec.serial);
  if (s != kOk) return s;
  rec.verified = false;
  if (version_ >= 2) {
    Stmt v(db_, "SELECT 1 FROM checksum WHERE serial = ?1");
    v.bind(1, rec.serial);
    rc = v.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sql_fail(rc, "cannot read the checksums");
    rec.verified = rc == SQLITE_ROW;
  }
  rec.counts.clear();
  if (with_counts) {
    // The size of the stored counts is checked against the extent before any memory is
    // given to them: a damaged extent must not ask for gigabytes.
    s = counts_size(rec.serial, rec.extent);
    if (s != kOk) return s;
    const int64_t cells =
        static_cast<int64_t>(rec.extent.count) * (rec.extent.count2 > 0 ? rec.extent.count2 : 1);
    rec.counts.resize(static_cast<size_t>(cells));
    // One read per row; a one-dimensional spectrum passes count2 0, so read takes the extent's own
    // first2.
    for (int32_t r = 0; r < (rec.extent.count2 > 0 ? rec.extent.count2 : 1); ++r) {
      s = read(id, rec.extent.first, rec.extent.count,
               rec.extent.count2 > 0 ? rec.extent.first2 + r : 0, rec.extent.count2 > 0 ? 1 : 0,
               rec.counts.data() + static_cast<int64_t>(r) * rec.extent.count);
      if (s != kOk) return s;
    }
  }
  return kOk;
}

int32_t SqliteStore::list(std::vector<Record>& out) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  out.clear();
  Stmt q(db_, "SELECT serial FROM spectrum ORDER BY serial");
  int rc;
  std::vector<uint32_t> serials;
  while ((rc = q.step()) == SQLITE_ROW) serials.push_back(static_cast<uint32_t>(q.integer(0)));
  if (rc != SQLITE_DONE) return sql_fail(rc, "cannot list the spectra");
  for (uint32_t serial : serials) {
    Record r;
    s = load(ident_of(serial), r, false);
    // A damaged spectrum is listed with what could be read of it; the others as usual.
    if (s == kDamaged) r.damage = last_error();
    else if (s != kOk) return s;
    out.push_back(std::move(r));
  }
  return kOk;
}

// The calibration, acquisition, width and checksum rows go with the spectrum through the cascade
// switched on at connect.
int32_t SqliteStore::remove(Ident id) {
  return change([&]() -> int32_t {
    Stmt d(db_, "DELETE FROM spectrum WHERE serial = ?1");
    d.bind(1, serial_of(id));
    const int rc = d.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot remove a spectrum");
    return sqlite3_changes(db_) == 1 ? kOk : no_spectrum(id);
  });
}

// ---- the records of layout version 2 ------------------------------------------------------

int32_t SqliteStore::needs_upgrade(const char* what) {
  return fail(kReadOnly, std::string("store of layout version ") + std::to_string(version_) +
                             " keeps no " + what + ": run 'specstore upgrade' on " + path_);
}

// The acquisition and width calibration of a spectrum inside the read snapshot (or the
// open change); both unknown in a store of version 1.
int32_t SqliteStore::load_records(uint32_t serial, Acquisition& a, WidthCalibration& w) {
  a = Acquisition{};
  w = WidthCalibration{};
  if (version_ < 2) return kOk;
  {
    // Layout 3 adds the kind column, so an older store is asked only for the six columns it has.
    Stmt q(db_, version_ >= 3 ? "SELECT live, real, start, start_local, detector, geometry, kind"
                                " FROM acquisition WHERE serial = ?1"
                              : "SELECT live, real, start, start_local, detector, geometry"
                                " FROM acquisition WHERE serial = ?1");
    if (q.prepared() != SQLITE_OK) return sql_fail(q.prepared(), "cannot read an acquisition");
    q.bind(1, serial);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      bool ok = true;
      // A NULL time stays NaN, the way put_acquisition stores unknown times.
      if (!q.null(0)) ok = unpack_reals(q.bytes(0), &a.live_time, 1);
      if (ok && !q.null(1)) ok = unpack_reals(q.bytes(1), &a.real_time, 1);
      if (!ok)
        return fail(kDamaged, "damaged file: acquisition times of " + identifier(serial) +
                                  " are not reals in " + path_);
      a.start = q.bytes(2);
      a.start_is_local = q.integer(3) != 0;
      a.detector = q.bytes(4);
      a.geometry = q.bytes(5);
      if (version_ >= 3) a.detector_kind = q.bytes(6);
    } else if (rc != SQLITE_DONE) {
      return sql_fail(rc, "cannot read an acquisition");
    }
  }
  Stmt q(db_, "SELECT coefficients, note FROM width_calibration WHERE serial = ?1");
  if (q.prepared() != SQLITE_OK) return sql_fail(q.prepared(), "cannot read a width calibration");
  q.bind(1, serial);
  const int rc = q.step();
  if (rc == SQLITE_ROW) {
    double v[kWidthReals];
    if (!unpack_reals(q.bytes(0), v, kWidthReals))
      return fail(kDamaged, "damaged file: width calibration of " + identifier(serial) +
                                " does not hold 12 reals in " + path_);
    w.present = true;
    w.a = v[0];
    w.b = v[1];
    w.c = v[2];
    // Reals 3 to 11 are the covariance of (a, b, c), row by row.
    for (size_t i = 0; i < 9; ++i) w.covariance[i] = v[3 + i];
    w.note = q.bytes(1);
  } else if (rc != SQLITE_DONE) {
    return sql_fail(rc, "cannot read a width calibration");
  }
  return kOk;
}

// Replaces the acquisition row of a spectrum (none when nothing is known); inside a change.
int32_t SqliteStore::put_acquisition(uint32_t serial, const Acquisition& a) {
  Stmt d(db_, "DELETE FROM acquisition WHERE serial = ?1");
  d.bind(1, serial);
  int rc = d.step();
  if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store an acquisition");
  if (!known(a)) return kOk;
  // A store before layout 3 has no kind column, so a known kind fails rather than being dropped.
  if (version_ < 3 && !a.detector_kind.empty()) return needs_upgrade("detector kind");
  Stmt u(db_, version_ >= 3
                  ? "INSERT INTO acquisition (serial, live, real, start, start_local, detector,"
                    " geometry, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                  : "INSERT INTO acquisition (serial, live, real, start, start_local, detector,"
                    " geometry) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  u.bind(1, serial);
  // NaN is stored as NULL, so an unknown time reads back unknown without unpacking.
  if (std::isnan(a.live_time)) u.bind_null(2);
  else u.bind(2, pack_reals(&a.live_time, 1));
  if (std::isnan(a.real_time)) u.bind_null(3);
  else u.bind(3, pack_reals(&a.real_time, 1));
  u.bind(4, a.start);
  u.bind(5, a.start_is_local ? 1 : 0);
  u.bind(6, a.detector);
  u.bind(7, a.geometry);
  if (version_ >= 3) u.bind(8, a.detector_kind);
  rc = u.step();
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot store an acquisition");
}

// Replaces the width row: none when not present, otherwise the 12 reals packed and the note.
int32_t SqliteStore::put_width(uint32_t serial, const WidthCalibration& w) {
  Stmt d(db_, "DELETE FROM width_calibration WHERE serial = ?1");
  d.bind(1, serial);
  int rc = d.step();
  if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store a width calibration");
  if (!w.present) return kOk;
  double v[kWidthReals] = {w.a, w.b, w.c};
  for (size_t i = 0; i < 9; ++i) v[3 + i] = w.covariance[i];
  Stmt u(db_, "INSERT INTO width_calibration (serial, coefficients, note) VALUES (?1, ?2, ?3)");
  u.bind(1, serial);
  u.bind(2, pack_reals(v, kWidthReals));
  u.bind(3, w.note);
  rc = u.step();
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot store a width calibration");
}

// locate checks that the spectrum exists and its description in this snapshot; load_records then
// reads both records, and the width is dropped.
int32_t SqliteStore::get_acquisition(Ident id, Acquisition& out) {
  Extent e;
  int32_t s = locate(id, e);
  if (s != kOk) return s;
  WidthCalibration w;
  return load_records(serial_of(id), out, w);
}

int32_t SqliteStore::get_width(Ident id, WidthCalibration& out) {
  Extent e;
  int32_t s = locate(id, e);
  if (s != kOk) return s;
  Acquisition a;
  return load_records(serial_of(id), a, out);
}

// The version check runs inside the change, so it fails like any other step. The acquisition is
// part of the description, so a stored change is resealed.
int32_t SqliteStore::set_acquisition(Ident id, const Acquisition& in) {
  return change([&]() -> int32_t {
    if (version_ < 2) return needs_upgrade("acquisition");
    Extent e;
    int32_t s = locate(id, e);
    if (s == kOk) s = put_acquisition(serial_of(id), in);
    return s == kOk ? reseal(serial_of(id)) : s;
  });
}

int32_t SqliteStore::set_width(Ident id, const WidthCalibration& in) {
  return change([&]() -> int32_t {
    if (version_ < 2) return needs_upgrade("width calibration");
    Extent e;
    int32_t s = locate(id, e);
    if (s == kOk) s = put_width(serial_of(id), in);
    return s == kOk ? reseal(serial_of(id)) : s;
  });
}

// A store before version 2 has no curve table, so every name reads as missing.
int32_t SqliteStore::get_curve(std::string_view name, EfficiencyCurve& out) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  const auto none = [&] { return fail(kNoSpectrum, "no such efficiency curve: " + quoted_name(name)); };
  if (version_ < 2) return none();
  int32_t s = begin_read();
  if (s != kOk) return s;
  Stmt q(db_, "SELECT json FROM efficiency_curve WHERE name = ?1");
  if (q.prepared() != SQLITE_OK) return sql_fail(q.prepared(), "cannot read an efficiency curve");
  q.bind(1, name);
  const int rc = q.step();
  if (rc == SQLITE_DONE) return none();
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read an efficiency curve");
  out.name = name;
  out.json = q.bytes(0);
  return kOk;
}

int32_t SqliteStore::put_curve(const EfficiencyCurve& in, bool replace) {
  return change([&]() -> int32_t {
    if (version_ < 2) return needs_upgrade("efficiency curve");
    // Without replace, a plain INSERT hits the name's primary key when the curve exists.
    Stmt u(db_, replace ? "INSERT OR REPLACE INTO efficiency_curve (name, json) VALUES (?1, ?2)"
                        : "INSERT INTO efficiency_curve (name, json) VALUES (?1, ?2)");
    u.bind(1, in.name);
    u.bind(2, in.json);
    const int rc = u.step();
    // The extended code (a primary key constraint) is masked to SQLITE_CONSTRAINT, which marks a
    // name already in use.
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
      return fail(kExists, "efficiency curve exists already: " + quoted_name(in.name));
    return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot store an efficiency curve");
  });
}

// A store before version 2 lists no curves, and that is not an error. Names come in blob (byte)
// order.
int32_t SqliteStore::curve_names(std::vector<std::string>& names) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  names.clear();
  if (version_ < 2) return kOk;
  int32_t s = begin_read();
  if (s != kOk) return s;
  Stmt q(db_, "SELECT name FROM efficiency_curve ORDER BY name");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) names.push_back(q.bytes(0));
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot list the efficiency curves");
}

// No deleted row, or no curve table at all, gives kNoSpectrum, like a missing curve.
int32_t SqliteStore::remove_curve(std::string_view name) {
  return change([&]() -> int32_t {
    if (version_ < 2) return fail(kNoSpectrum, "no such efficiency curve: " + quoted_name(name));
    Stmt d(db_, "DELETE FROM efficiency_curve WHERE name = ?1");
    d.bind(1, name);
    const int rc = d.step();
    if (rc != SQLITE_DONE) return sql_fail(rc, "cannot remove an efficiency curve");
    return sqlite3_changes(db_) == 1
               ? kOk
               : fail(kNoSpectrum, "no such efficiency curve: " + quoted_name(name));
  });
}

// ---- upgrade ------------------------------------------------------------------------------

int32_t SqliteStore::upgrade(int32_t& from, int64_t& sealed, std::vector<std::string>& skipped) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  from = version_;
  sealed = 0;
  skipped.clear();
  int32_t s = begin();
  if (s != kOk) return s;
  // Read the version again inside the transaction: another process may have upgraded the
  // store since this one connected.
  int32_t now = version_;
  {
    Stmt q(db_, "PRAGMA user_version");
    const int rc = q.step();
    if (rc != SQLITE_ROW) {
      s = sql_fail(rc, "cannot read the layout version");
      rollback();
      return s;
    }
    // The version inside the transaction decides; from 2 only the kind column is added, and from 3
    // no schema changes.
    now = static_cast<int32_t>(q.integer(0));
  }
  from = now;
  if (now < 2) s = exec(kSchemaV2, "cannot add the tables of layout version 2");
  if (s == kOk && now < 3) s = exec(kSchemaV3, "cannot add the detector kind of layout version 3");
  if (s == kOk && now != kSchemaVersion)
    s = exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(),
             "cannot set the layout version");
  // version_ is raised before sealing, because seal, reseal and open_blob do nothing with
  // checksums below version 2.
  if (s == kOk) version_ = kSchemaVersion;
  // Checksums for every spectrum without them, from the counts as they are now; one whose
  // counts disagree with its extent is left without, and named.
  std::vector<uint32_t> open;
  if (s == kOk) {
    Stmt q(
        db_,
        "SELECT serial FROM spectrum WHERE serial NOT IN (SELECT serial FROM checksum) ORDER BY serial");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) open.push_back(static_cast<uint32_t>(q.integer(0)));
    if (rc != SQLITE_DONE) s = sql_fail(rc, "cannot list the spectra");
  }
  // In a batch reading_ stays false, so locate verifies no description here; a spectrum without a
  // checksum row has none to verify anyway.
  for (size_t i = 0; s == kOk && i < open.size(); ++i) {
    Extent e;
    s = locate(ident_of(open[i]), e);
    if (s != kOk) break;
    // The counts_size failure text, kept through last_error, becomes the entry in skipped.
    if (counts_size(open[i], e) != kOk) {
      skipped.push_back(last_error());
      continue;
    }
    const int64_t cells = static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
    std::vector<int32_t> counts(static_cast<size_t>(cells));
    // Without a checksum row the read is unchecked; the counts are taken as they are now and
    // sealed.
    if (cells > 0)
      s = read(ident_of(open[i]), e.first, e.count, e.count2 > 0 ? e.first2 : 0, e.count2,
               counts.data());
    // The blob handle is closed before seal inserts the checksum row, so no handle or checksum
    // state outlives this spectrum.
    close_blob();
    if (s == kOk) s = seal(open[i], counts.data(), cells);
    if (s == kOk) ++sealed;
  }
  // version_ goes back to what the file says, so this object and the rolled-back store agree.
  if (s != kOk) {
    version_ = now;
    rollback();
    return s;
  }
  s = commit();
  if (s != kOk) version_ = now;
  return s;
}

// Every serial in ascending order, read in the snapshot.
int32_t SqliteStore::serials(std::vector<uint32_t>& out) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  out.clear();
  Stmt q(db_, "SELECT serial FROM spectrum ORDER BY serial");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(static_cast<uint32_t>(q.integer(0)));
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot list the spectra");
}

int32_t SqliteStore::quick_check(std::vector<std::string>& out) {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  out.clear();
  Stmt q(db_, "PRAGMA quick_check");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(q.bytes(0));
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot check the file");
}

// ---- checksums ------------------------------------------------------------------------------

// The name of a spectrum for a message ("?" when it cannot be read).
std::string SqliteStore::name_of(uint32_t serial) {
  // Used only to build messages, so any failure gives "?" rather than a status.
  Stmt q(db_, "SELECT name FROM spectrum WHERE serial = ?1");
  q.bind(1, serial);
  return q.step() == SQLITE_ROW ? q.bytes(0) : std::string("?");
}

// Everything the store keeps of a spectrum besides its counts, as one byte string: the
// row's columns, the numbered calibrations, the acquisition and width rows, the block size.
int32_t SqliteStore::describe(uint32_t serial, std::string& out) {
  // The order and encoding of the fields are fixed: the hash in meta is taken over these bytes, so
  // any change here makes every sealed spectrum read as damaged.
  out.clear();
  {
    Stmt q(
        cached("SELECT name, title, label, first, count, first2, count2, extra, minimum, maximum,"
               " calibration FROM spectrum WHERE serial = ?1"));
    q.bind(1, serial);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return no_spectrum(ident_of(serial));
    if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read a spectrum");
    for (int c : {0, 1, 2}) add_field(out, q.bytes(c));
    // Columns 3 to 9 are the integers first, count, first2, count2, extra, minimum and maximum.
    for (int c = 3; c <= 9; ++c) add_field(out, q.integer(c));
    add_field(out, q.bytes(10));
  }
  // Adds each row's columns, with an integer as itself, NULL as -1 and anything else as bytes,
  // then the row count. The count keeps rows of one table from reading as rows of the next.
  const auto rows = [&](const char* sql, int columns) -> int32_t {
    Stmt q(cached(sql));
    q.bind(1, serial);
    int rc;
    int64_t n = 0;
    while ((rc = q.step()) == SQLITE_ROW) {
      ++n;
      for (int c = 0; c < columns; ++c) {
        if (q.type(c) == SQLITE_INTEGER) add_field(out, q.integer(c));
        else if (q.null(c)) add_field(out, int64_t{-1});
        else add_field(out, q.bytes(c));
      }
    }
    add_field(out, n);
    return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot read a spectrum");
  };
  int32_t s = rows("SELECT number, text FROM calibration WHERE serial = ?1 ORDER BY number", 2);
  if (s == kOk)
    s = rows(
        "SELECT live, real, start, start_local, detector, geometry FROM acquisition WHERE serial = ?1",
        6);
  if (s == kOk) s = rows("SELECT coefficients, note FROM width_calibration WHERE serial = ?1", 2);
  if (s == kOk) s = rows("SELECT block FROM checksum WHERE serial = ?1", 1);
  // A known detector kind only, so that the checksums of spectra sealed before the kind
  // was kept stay right.
  if (s == kOk && version_ >= 3) {
    Stmt q(cached("SELECT kind FROM acquisition WHERE serial = ?1 AND kind != x''"));
    q.bind(1, serial);
    const int rc = q.step();
    if (rc == SQLITE_ROW) add_field(out, q.bytes(0));
    else if (rc != SQLITE_DONE) s = sql_fail(rc, "cannot read a spectrum");
  }
  return s;
}

// Gives a spectrum its checksums: of its counts (null: all zero) and its description.
int32_t SqliteStore::seal(uint32_t serial, const int32_t* counts, int64_t cells) {
  if (version_ < 2) return kOk;
  const int64_t blocks = (cells + kBlockChannels - 1) / kBlockChannels;
  std::string sums(8 * static_cast<size_t>(blocks), '\0');
  std::vector<unsigned char> buf(4 * static_cast<size_t>(kBlockChannels), 0);
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t n = std::min<int64_t>(kBlockChannels, cells - b * kBlockChannels);
    if (counts) counts_to_le(counts + b * kBlockChannels, static_cast<size_t>(n), buf.data());
    const uint64_t h = hash_bytes(buf.data(), 4 * static_cast<size_t>(n), static_cast<uint64_t>(b));
    for (int k = 0; k < 8; ++k)
      sums[8 * static_cast<size_t>(b) + static_cast<size_t>(k)] = static_cast<char>(h >> (8 * k));
  }
  Stmt u(db_, "INSERT OR REPLACE INTO checksum (serial, block, sums, meta) VALUES (?1, ?2, ?3, 0)");
  u.bind(1, serial);
  u.bind(2, kBlockChannels);
  u.bind(3, sums);
  const int rc = u.step();
  if (rc != SQLITE_DONE) return sql_fail(rc, "cannot store the checksums");
  return reseal(serial);
}

// A new checksum of a spectrum's description, after a change to it (none for a spectrum
// without checksums: it stays unverified).
int32_t SqliteStore::reseal(uint32_t serial) {
  if (version_ < 2) return kOk;
  std::string d;
  int32_t s = describe(serial, d);
  if (s != kOk) return s;
  Stmt u(db_, "UPDATE checksum SET meta = ?1 WHERE serial = ?2");
  u.bind(1, static_cast<int64_t>(
                hash_bytes(reinterpret_cast<const unsigned char*>(d.data()), d.size(), 0)));
  u.bind(2, serial);
  const int rc = u.step();
  return rc == SQLITE_DONE ? kOk : sql_fail(rc, "cannot store the checksums");
}

// Compares the stored description hash with one made now. A spectrum without a checksum row passes
// as unverified.
int32_t SqliteStore::verify_description(uint32_t serial) {
  if (version_ < 2) return kOk;
  int64_t meta = 0;
  {
    Stmt q(cached("SELECT meta FROM checksum WHERE serial = ?1"));
    q.bind(1, serial);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return kOk;  // unverified
    if (rc != SQLITE_ROW) return sql_fail(rc, "cannot read the checksums");
    meta = q.integer(0);
  }
  std::string d;
  int32_t s = describe(serial, d);
  if (s != kOk) return s;
  if (static_cast<int64_t>(
          hash_bytes(reinterpret_cast<const unsigned char*>(d.data()), d.size(), 0)) == meta)
    return kOk;
  return fail(kDamaged, "damaged file: the description of spectrum " + quoted_name(name_of(serial)) +
                            " (" + identifier(serial) +
                            ": name, texts, extent, calibrations or acquisition)"
                            " does not match its checksum in " +
                            path_);
}

// Checks that the stored counts have the size the extent asks, without reading them.
int32_t SqliteStore::counts_size(uint32_t serial, const Extent& e) {
  // With a negative extent or one above kMaxCounts the spectrum always counts as damaged, whatever
  // the blob holds, and the text does not show a byte count it cannot make.
  const int64_t cells = static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
  Stmt q(db_, "SELECT length(counts) FROM spectrum WHERE serial = ?1");
  q.bind(1, serial);
  const int rc = q.step();
  if (rc != SQLITE_ROW)
    return rc == SQLITE_DONE ? no_spectrum(ident_of(serial)) : sql_fail(rc, "cannot read a spectrum");
  const int64_t have = q.integer(0);
  if (e.count >= 0 && e.count2 >= 0 && cells <= kMaxCounts && have == 4 * cells) return kOk;
  return fail(kDamaged,
              "damaged file: spectrum " + quoted_name(name_of(serial)) + " (" + identifier(serial) +
                  "): its counts hold " + std::to_string(have) + " bytes where its extent of " +
                  std::to_string(e.count) + " x " + std::to_string(e.count2) + " channels needs " +
                  (cells <= kMaxCounts && cells >= 0 ? std::to_string(4 * cells)
                                                     : std::string("more than the store allows")) +
                  ", in " + path_);
}

// Puts a writable store into rollback-journal mode, so it can be read from a read-only place with
// no -shm file. The next connection that can write puts it back into WAL mode.
int32_t SqliteStore::archive() {
  if (!db_) return fail(kNotConnected, "not connected to a store");
  if (read_only_)
    return fail(kReadOnly, "read-only store: " + path_ + " cannot be archived from here");
  // The read is ended first, since the journal mode cannot change inside a transaction.
  int32_t s = end_read();
  if (s != kOk) return s;
  // Needs the store to itself: the journal mode changes only when no other connection is
  // open. "delete" is what the library reports once the mode has changed.
  Stmt q(db_, "PRAGMA journal_mode=DELETE");
  const int rc = q.step();
  if (rc != SQLITE_ROW) return sql_fail(rc, "cannot archive the store");
  if (q.bytes(0) != "delete")
    return fail(kBusy, "store busy: " + path_ +
                           " is open in another process; archive it when no program uses it");
  return kOk;
}

}  // namespace store
