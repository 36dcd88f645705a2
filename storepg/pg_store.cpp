// The PostgreSQL store (see pg_store.h).
#include "storepg/pg_store.h"
#include "store/engine_common.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

namespace store {

namespace {

// Type identifiers of the server for the parameters we send (binary).
constexpr unsigned kInt4 = 23, kInt8 = 20, kBytea = 17, kText = 25, kFloat8 = 701, kBool = 16,
                   kFloat8Array = 1022;
// Reals of a width calibration: a, b, c and the 3 x 3 covariance.
constexpr int kWidthReals = 12;
// Largest serial an identifier can carry (two 16-bit halves).
constexpr int64_t kMaxSerial = 0xffffffffLL;

// The whole layout, run by create inside one transaction. Serials come from a sequence capped at
// 4294967295, the largest a two-half identifier carries. Names and texts are bytea, so any bytes
// round-trip. The counts column holds 4 bytes per count, and locate checks its length against the
// extent. The dependent tables cascade when their spectrum is deleted.
constexpr const char* kSchema =
    "CREATE TABLE spectools_store (key text PRIMARY KEY, value text NOT NULL);"
    "CREATE SEQUENCE spectrum_serial AS bigint MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;"
    "CREATE TABLE spectrum ("
    " serial bigint PRIMARY KEY DEFAULT nextval('spectrum_serial'),"
    " name bytea NOT NULL UNIQUE,"
    " title bytea NOT NULL DEFAULT '', label bytea NOT NULL DEFAULT '',"
    " first integer NOT NULL, count integer NOT NULL,"
    " first2 integer NOT NULL, count2 integer NOT NULL, extra integer NOT NULL,"
    " minimum integer NOT NULL DEFAULT 0, maximum integer NOT NULL DEFAULT 0,"
    " calibration bytea NOT NULL DEFAULT '',"
    " counts bytea NOT NULL);"
    "ALTER SEQUENCE spectrum_serial OWNED BY spectrum.serial;"
    // Uncompressed, so that substring() reads only the pages of the range.
    "ALTER TABLE spectrum ALTER COLUMN counts SET STORAGE EXTERNAL;"
    "CREATE TABLE calibration ("
    " serial bigint NOT NULL REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " number integer NOT NULL, text bytea NOT NULL, PRIMARY KEY (serial, number));"
    // Reals as IEEE doubles (float8 gives every bit back, NaN and -0 included); an
    // unknown time is NULL.
    "CREATE TABLE acquisition ("
    " serial bigint PRIMARY KEY REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " live float8, real float8, start bytea NOT NULL DEFAULT '', start_local boolean NOT NULL,"
    " detector bytea NOT NULL DEFAULT '', geometry bytea NOT NULL DEFAULT '');"
    "CREATE TABLE width_calibration ("
    " serial bigint PRIMARY KEY REFERENCES spectrum(serial) ON DELETE CASCADE,"
    " coefficients float8[] NOT NULL,"  // a, b, c, then the covariance row by row: 12 reals
    " note bytea NOT NULL DEFAULT '');"
    "CREATE TABLE efficiency_curve (name bytea PRIMARY KEY, json bytea NOT NULL);";

// What layout version 2 adds: the detector kind of an acquisition ("hpge", "scintillator",
// empty when unknown).
constexpr const char* kSchemaV2 = "ALTER TABLE acquisition ADD COLUMN kind bytea NOT NULL DEFAULT '';";

// Writes the low bytes of v in big-endian order, the order of the server's binary format:
// put_be(p, 0x0102, 4) gives 00 00 01 02.
void put_be(unsigned char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Decodes a big-endian binary integer of whatever width the column has, sign-extending 2- and
// 4-byte values; an 8-byte value is taken as its 64 bits. A 4-byte FF FF FF FF gives -1.
int64_t get_int(const PGresult* r, int row, int col) {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  const int n = PQgetlength(r, row, col);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (n == 2) return static_cast<int16_t>(static_cast<uint16_t>(v));
  return static_cast<int64_t>(v);
}

// Takes exactly 8 big-endian bytes as the bits of a double; load_records checks for NULL first,
// since a NULL value has no bytes.
double get_double(const PGresult* r, int row, int col) {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// The elements of a one-dimensional float8[] in binary form (no NULL elements), or false.
bool get_doubles(const PGresult* r, int row, int col, double* out, int n) {
  // The binary array is a 20-byte header (dimensions, null flag, element type, length, lower
  // bound), then a 4-byte length and 8 bytes per element. So 12 reals need 164 bytes, and any
  // other shape, null flag or element type is refused.
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  const int len = PQgetlength(r, row, col);
  auto be32 = [&](int at) {
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
           p[at + 3];
  };
  if (len != 20 + n * 12 || be32(0) != 1 || be32(4) != 0 || be32(8) != kFloat8 ||
      static_cast<int>(be32(12)) != n)
    return false;
  for (int i = 0; i < n; ++i) {
    const int at = 20 + 12 * i;
    // Each element must have length 8; a NULL element would carry a different length and is
    // refused.
    if (be32(at) != 8) return false;
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | p[at + 4 + k];
    std::memcpy(&out[i], &v, sizeof v);
  }
  return true;
}

// Bytes are taken by their length, so zero bytes inside bytea values survive.
std::string get_bytes(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}





// libpq's messages end with a newline and may span lines; one line for ours.
std::string one_line(const char* text) {
  // A null message pointer becomes an empty text.
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return s;
}

// Owns one PGresult and clears it when it leaves scope, so every early return below frees its
// result. Copying is deleted so the result is cleared once.
struct Result {
  PGresult* r;
  explicit Result(PGresult* res) : r(res) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  // Both plain commands and row-returning statements count as success.
  bool ok() const {
    const auto st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  int rows() const { return PQntuples(r); }
};

}  // namespace

// Parameters of a statement, all sent in binary.
class PgStore::Params {
 public:
  Params& i4(int32_t v) {
    std::string b(4, '\0');
    put_be(reinterpret_cast<unsigned char*>(b.data()), static_cast<uint32_t>(v), 4);
    return add(kInt4, std::move(b));
  }
  Params& i8(int64_t v) {
    std::string b(8, '\0');
    put_be(reinterpret_cast<unsigned char*>(b.data()), static_cast<uint64_t>(v), 8);
    return add(kInt8, std::move(b));
  }
  // A bytea in binary form is its raw bytes, with no escaping.
  Params& bytes(std::string_view v) { return add(kBytea, std::string(v)); }
  Params& f8(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    std::string b(8, '\0');
    put_be(reinterpret_cast<unsigned char*>(b.data()), u, 8);
    return add(kFloat8, std::move(b));
  }
  // A real that may be unknown (NaN): NULL then.
  Params& f8_or_null(double v) {
    // v != v holds only for NaN. The value slot stays an empty string and its index goes to
    // nulls_, so pointers passes the server a null pointer for it.
    if (v != v) {
      types_.push_back(kFloat8);
      values_.emplace_back();
      nulls_.push_back(values_.size() - 1);
      return *this;
    }
    return f8(v);
  }
  Params& boolean(bool v) { return add(kBool, std::string(1, v ? '\1' : '\0')); }
  // Mirrors what get_doubles accepts: one dimension, no NULLs, float8 elements, n entries, lower
  // bound 1, then for each element a 4-byte length of 8 and its 8 bytes.
  Params& f8_array(const double* v, int n) {
    std::string b(20 + 12 * static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    put_be(p, 1, 4);      // dimensions
    put_be(p + 4, 0, 4);  // no NULL elements
    put_be(p + 8, kFloat8, 4);
    put_be(p + 12, static_cast<uint32_t>(n), 4);
    put_be(p + 16, 1, 4);  // lower bound
    for (int i = 0; i < n; ++i) {
      uint64_t u;
      std::memcpy(&u, &v[i], sizeof u);
      put_be(p + 20 + 12 * i, 8, 4);
      put_be(p + 24 + 12 * i, u, 8);
    }
    return add(kFloat8Array, std::move(b));
  }
  Params& text(std::string_view v) { return add(kText, std::string(v)); }
  int size() const { return static_cast<int>(values_.size()); }
  const unsigned* types() const { return types_.data(); }
  // Fills three parallel arrays for PQexecParams, each value marked binary (format 1), with a null
  // pointer for each index in nulls_. The pointers point into values_, so they hold only while
  // this Params lives.
  void pointers(std::vector<const char*>& v, std::vector<int>& len, std::vector<int>& fmt) const {
    for (size_t i = 0; i < values_.size(); ++i) {
      const std::string& s = values_[i];
      const bool null = std::find(nulls_.begin(), nulls_.end(), i) != nulls_.end();
      v.push_back(null ? nullptr : s.data());
      len.push_back(static_cast<int>(s.size()));
      fmt.push_back(1);
    }
  }

 private:
  // Every binary value goes through here, keeping types_ and values_ the same length, so index i
  // of each describes placeholder $i+1.
  Params& add(unsigned type, std::string b) {
    types_.push_back(type);
    values_.push_back(std::move(b));
    return *this;
  }
  std::vector<unsigned> types_;
  std::vector<std::string> values_;
  std::vector<size_t> nulls_;
};

// Destruction closes the connection, and the server rolls back anything still open.
PgStore::~PgStore() { disconnect(); }

// Asks for binary results (last argument 1), which is why get_int and its neighbours decode
// big-endian bytes. Callers wrap the returned result in Result to free it.
PGresult* PgStore::run(const char* sql, const Params& p) {
  std::vector<const char*> v;
  std::vector<int> len, fmt;
  p.pointers(v, len, fmt);
  return PQexecParams(conn_, sql, p.size(), p.types(), v.data(), len.data(), fmt.data(), 1);
}

int32_t PgStore::pg_fail(PGresult* r, const std::string& what) {
  // A failure without a server state code comes from the connection itself: the server
  // went away (libpq may not have marked the connection bad yet).
  const char* sqlstate = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  // Checked first because a lost connection produces results without a server state code. Such
  // failures become kIoError with the connection's own text and the redacted connection text.
  if (PQstatus(conn_) == CONNECTION_BAD || !sqlstate) {
    const std::string msg = one_line(PQerrorMessage(conn_));
    return fail(kIoError, "store failure: " + what +
                              ": the connection to the store server was lost (" + msg + ") at " +
                              redact_conninfo(conninfo_));
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state ? state : "";
  const std::string detail =
      what + " (" + one_line(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)) + ")";
  // The server state code picks the status the programs see; codes not listed here fall through to
  // kIoError.
  if (code == "23505") return fail(kExists, "spectrum exists already: " + detail);
  if (code == "40001" || code == "40P01" || code == "55P03")
    return fail(kBusy, "store busy: " + detail);
  // rfind at position 0 tests whether code starts with the given text.
  if (code == "25006" || code.rfind("42501", 0) == 0)
    return fail(kReadOnly, "read-only store: " + detail);
  if (code == "42P01") return fail(kNotStore, "not a spectrum store: " + detail);
  return fail(kIoError, "store failure: " + detail);
}

int32_t PgStore::exec(const char* sql, const std::string& what) {
  // Text-mode statement with no parameters, used for transaction control and schema statements.
  Result r(PQexec(conn_, sql));
  return r.ok() ? kOk : pg_fail(r.r, what);
}

// Makes the store's tables in an empty schema. s is a local PgStore that is given the connection,
// so its destructor closes it on every return after that.
int32_t PgStore::create(const std::string& conninfo) {
  PgStore s(conninfo);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string msg = one_line(PQerrorMessage(c));
    PQfinish(c);
    return fail(kNoStore,
                "cannot reach the store server " + redact_conninfo(conninfo) + ": " + msg);
  }
  s.conn_ = c;
  {
    // Counts the store's table names in the current schema; if any is present, creation is refused
    // rather than mixed with existing tables.
    Result q(
        PQexec(c,
               "SELECT count(*)::int4 FROM pg_catalog.pg_tables WHERE schemaname = current_schema()"
               " AND tablename IN ('spectools_store', 'spectrum', 'calibration')"));
    // Text result here: PQexec returns text.
    if (!q.ok()) return s.pg_fail(q.r, "cannot look at the database");
    if (std::strcmp(PQgetvalue(q.r, 0, 0), "0") != 0)
      return fail(kExists, "store exists already: " + redact_conninfo(conninfo) +
                               " has the tables of a spectrum store (or tables of the same names)");
  }
  // Schema, the layout 2 addition and the version rows run in one transaction, so a failure leaves
  // none of them behind; the layout recorded is kPgLayoutVersion.
  const std::string sql =
      std::string("BEGIN;") + kSchema + kSchemaV2 +
      "INSERT INTO spectools_store VALUES ('application', 'spectools'), ('layout', '" +
      std::to_string(kPgLayoutVersion) + "'); COMMIT;";
  Result r(PQexec(c, sql.c_str()));
  if (!r.ok()) {
    const int32_t st = s.pg_fail(r.r, "cannot create the store in " + redact_conninfo(conninfo));
    // Ends the failed transaction; its own outcome is not checked and st is returned.
    Result rb(PQexec(c, "ROLLBACK"));
    return st;
  }
  return kOk;
}

int32_t PgStore::connect() {
  // Connecting again while a connection is open does nothing.
  if (conn_) return kOk;
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string msg = one_line(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    return fail(kNoStore, "no store: cannot reach the store server " + redact_conninfo(conninfo_) +
                              ": " + msg);
  }
  // Messages of the server in a fixed language would need lc_messages rights; its notices
  // (e.g. of implicit sequences) are of no interest to the programs.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // The layout row both shows that the database is a store and gives version_, which later picks
  // the acquisition queries and columns.
  Result q(PQexec(conn_, "SELECT value FROM spectools_store WHERE key = 'layout'"));
  int32_t s = kOk;
  if (!q.ok()) {
    const char* state = PQresultErrorField(q.r, PG_DIAG_SQLSTATE);
    // A missing table means the store's tables were never made. It is reported as kNotStore with a
    // hint instead of going through the general mapping.
    if (state && std::strcmp(state, "42P01") == 0)
      s = fail(kNotStore, "not a spectrum store: the database at " + redact_conninfo(conninfo_) +
                              " has no store tables (make them with 'specstore create')");
    else s = pg_fail(q.r, "cannot read the store's layout");
  } else {
    const std::string v = q.rows() == 1 ? PQgetvalue(q.r, 0, 0) : "";
    version_ = 0;
    // Only versions from kPgOldestLayoutVersion to kPgLayoutVersion are accepted, compared as
    // decimal text; a missing row or any other text leaves 0.
    for (int32_t k = kPgOldestLayoutVersion; k <= kPgLayoutVersion; ++k)
      if (v == std::to_string(k)) version_ = k;
    if (version_ == 0) {
      // version_ is set to the newest layout even here, but the connection is closed below and the
      // call returns kNotStore.
      version_ = kPgLayoutVersion;
      s = fail(kNotStore, "not a spectrum store: the database at " + redact_conninfo(conninfo_) +
                              " has store layout version " + (q.rows() ? v : "none") +
                              ", expected " + std::to_string(kPgOldestLayoutVersion) + " to " +
                              std::to_string(kPgLayoutVersion));
    }
  }
  // Any failure closes the connection and clears conn_, so the next connect starts over.
  if (s != kOk) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  return s;
}

void PgStore::disconnect() {
  if (!conn_) return;
  PQfinish(conn_);  // an open transaction is rolled back by the server
  conn_ = nullptr;
  // The transaction flags and the extent cache go with the connection, since the server ended any
  // open transaction.
  reading_ = batch_ = writing_ = false;
  extents_.clear();
}

int32_t PgStore::begin_read() {
  // An open transaction already gives a consistent view, so no new one starts. Otherwise a
  // repeatable-read, read-only snapshot opens and lasts until end_read.
  if (reading_ || batch_ || writing_) return kOk;
  const int32_t s = exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot begin a read");
  if (s == kOk) reading_ = true;
  return s;
}

int32_t PgStore::end_read() {
  // The cache is cleared even when no read is open, since extents are trusted only within one
  // transaction.
  extents_.clear();
  if (!reading_) return kOk;
  reading_ = false;
  return exec("COMMIT", "cannot end a read");
}

void PgStore::release() {
  // During a batch the view is the batch's own transaction, so release leaves it alone.
  if (conn_ && !batch_) end_read();
}

// Runs f in a transaction of its own, committing on kOk and rolling back otherwise. Any read
// snapshot is committed first, so the change sees current data. Inside a batch, f runs in the
// batch's transaction and its outcome waits for commit or rollback.
template <class F>
int32_t PgStore::change(F&& f) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  if (batch_) return f();
  int32_t s = end_read();
  if (s != kOk) return s;
  s = exec("BEGIN", "cannot begin a change");
  if (s != kOk) return s;
  writing_ = true;
  s = f();
  writing_ = false;
  // Extents cached during f may describe rows f changed, or rows about to be rolled back, so the
  // cache is dropped.
  extents_.clear();
  if (s == kOk) {
    s = exec("COMMIT", "cannot commit a change");
  } else {
    // The rollback's own outcome is not checked; f's failure status is what is returned.
    Result r(PQexec(conn_, "ROLLBACK"));
  }
  return s;
}

// Opens a batch: every change until commit or rollback shares one transaction, and reads in
// between see its uncommitted work.
int32_t PgStore::begin() {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = end_read();
  if (s == kOk) s = exec("BEGIN", "cannot begin a change");
  if (s == kOk) batch_ = true;
  return s;
}

int32_t PgStore::commit() {
  // The flag is cleared before COMMIT runs, so even a failed commit leaves the store out of batch
  // mode.
  batch_ = false;
  extents_.clear();
  const int32_t s = exec("COMMIT", "cannot commit the change");
  return s;
}

void PgStore::rollback() {
  // Only a batch is rolled back here; outside one there is nothing to undo.
  if (!batch_) return;
  batch_ = false;
  extents_.clear();
  Result r(PQexec(conn_, "ROLLBACK"));
}

int32_t PgStore::find(std::string_view name, Ident& id) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  // Names are compared as raw bytes.
  Result q(run("SELECT serial FROM spectrum WHERE name = $1", Params().bytes(name)));
  if (!q.ok()) return pg_fail(q.r, "cannot look up " + quoted_name(name));
  if (q.rows() == 0) return fail(kNoSpectrum, "no such spectrum: " + quoted_name(name));
  id = ident_of(static_cast<uint32_t>(get_int(q.r, 0, 0)));
  return kOk;
}

int32_t PgStore::rename(Ident id, std::string_view name) {
  // The name check skips this serial, so renaming a spectrum to its own name succeeds.
  return change([&]() -> int32_t {
    Result q(run("SELECT serial FROM spectrum WHERE name = $1 AND serial <> $2",
                 Params().bytes(name).i8(serial_of(id))));
    if (!q.ok()) return pg_fail(q.r, "cannot rename");
    if (q.rows() > 0) return fail(kExists, "spectrum exists already: " + quoted_name(name));
    Result u(run("UPDATE spectrum SET name = $1 WHERE serial = $2",
                 Params().bytes(name).i8(serial_of(id))));
    if (!u.ok()) return pg_fail(u.r, "cannot rename");
    // PQcmdTuples gives the affected row count as text; anything but "1" means no spectrum has
    // this serial.
    return std::strcmp(PQcmdTuples(u.r), "1") == 0 ? kOk : no_spectrum(id);
  });
}

// Gives the extent from the cache when the current transaction already read it; otherwise reads
// the row and checks that its counts have the expected byte length.
int32_t PgStore::locate(Ident id, Extent& e) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  const uint32_t serial = serial_of(id);
  if (const auto it = extents_.find(serial); it != extents_.end()) {
    e = it->second;
    return kOk;
  }
  Result q(run(
      "SELECT first, count, first2, count2, extra, length(counts)::bigint FROM spectrum WHERE serial = $1",
      Params().i8(serial)));
  if (!q.ok()) return pg_fail(q.r, "cannot read a spectrum");
  if (q.rows() == 0) return no_spectrum(id);
  e = Extent{static_cast<int32_t>(get_int(q.r, 0, 0)), static_cast<int32_t>(get_int(q.r, 0, 1)),
             static_cast<int32_t>(get_int(q.r, 0, 2)), static_cast<int32_t>(get_int(q.r, 0, 3)),
             static_cast<int32_t>(get_int(q.r, 0, 4))};
  // Four bytes per count over all rows: count 4 and count2 3 need 48 bytes, and a one-dimensional
  // count of 100 needs 400.
  const int64_t need = 4 * static_cast<int64_t>(e.count) * (e.count2 > 0 ? e.count2 : 1);
  if (e.count < 0 || e.count2 < 0 || get_int(q.r, 0, 5) != need)
    return fail(kDamaged, "damaged store: counts of identifier " + std::to_string(id.n1) + "," +
                              std::to_string(id.n2) + " have the wrong size");
  // Within a snapshot (or an open change of ours) the extent cannot change under us.
  if (reading_ || batch_ || writing_) extents_[serial] = e;
  return kOk;
}

int32_t PgStore::extent(Ident id, Extent& e) { return locate(id, e); }

int32_t PgStore::extremes(Ident id, int32_t& min, int32_t& max) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  Result q(
      run("SELECT minimum, maximum FROM spectrum WHERE serial = $1", Params().i8(serial_of(id))));
  if (!q.ok()) return pg_fail(q.r, "cannot read the extremes");
  if (q.rows() == 0) return no_spectrum(id);
  min = static_cast<int32_t>(get_int(q.r, 0, 0));
  max = static_cast<int32_t>(get_int(q.r, 0, 1));
  return kOk;
}

int32_t PgStore::set_extremes(Ident id, int32_t min, int32_t max) {
  return change([&]() -> int32_t {
    Result u(run("UPDATE spectrum SET minimum = $1, maximum = $2 WHERE serial = $3",
                 Params().i4(min).i4(max).i8(serial_of(id))));
    if (!u.ok()) return pg_fail(u.r, "cannot store the extremes");
    return std::strcmp(PQcmdTuples(u.r), "1") == 0 ? kOk : no_spectrum(id);
  });
}

int32_t PgStore::read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                      int32_t* out) {
  Extent e;
  int32_t s = locate(id, e);
  // A range outside the spectrum (or rows of a one-dimensional one) is refused before any
  // query of its counts: whoever sends it (the agent's pipe is an outside input), it names
  // channels that do not exist, and a row count of 10^9 must not become 10^9 queries.
  if (s == kOk) s = check_range(e, first, count, first2, count2);
  if (s != kOk) return s;
  // A one-dimensional range (count2 0) is one pass over row e.first2; otherwise count2 rows
  // starting at first2.
  const int32_t rows = count2 > 0 ? count2 : 1;
  const int32_t row0 = count2 > 0 ? first2 : e.first2;
  for (int32_t r = 0; r < rows; ++r) {
    // Each row is its own substring query of 4 x count bytes at byte 4 x base + 1, since bytea
    // positions count from 1: element index 10 starts at byte 41.
    const int64_t base = element_index(e, first, row0 + r);
    Result q(run("SELECT substring(counts FROM $2 FOR $3) FROM spectrum WHERE serial = $1",
                 Params().i8(serial_of(id)).i4(static_cast<int32_t>(4 * base + 1)).i4(4 * count)));
    if (!q.ok()) return pg_fail(q.r, "cannot read the counts");
    if (q.rows() == 0) return no_spectrum(id);
    // A shorter value means the stored bytes end before the range, which is reported as damage.
    if (PQgetlength(q.r, 0, 0) != 4 * count)
      return fail(kDamaged, "damaged store: counts of identifier " + std::to_string(id.n1) + "," +
                                std::to_string(id.n2) + " are short");
    // Row r lands at out + r x count, so out must hold count x rows counts.
    counts_from_le(reinterpret_cast<const unsigned char*>(PQgetvalue(q.r, 0, 0)),
            static_cast<size_t>(count), out + static_cast<int64_t>(r) * count);
  }
  return kOk;
}

int32_t PgStore::write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                       const int32_t* in) {
  return change([&]() -> int32_t {
    Extent e;
    int32_t s = locate(id, e);
    if (s == kOk) s = check_range(e, first, count, first2, count2);  // as read
    if (s != kOk) return s;
    const int32_t rows = count2 > 0 ? count2 : 1;
    const int32_t row0 = count2 > 0 ? first2 : e.first2;
    // One buffer of a row's bytes is filled again on each pass, and overlay places exactly that
    // many bytes at the row's position.
    std::string bytes(4 * static_cast<size_t>(count), '\0');
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t base = element_index(e, first, row0 + r);
      counts_to_le(in + static_cast<int64_t>(r) * count, static_cast<size_t>(count),
            reinterpret_cast<unsigned char*>(bytes.data()));
      Result u(
          run("UPDATE spectrum SET counts = overlay(counts PLACING $2 FROM $3) WHERE serial = $1",
              Params().i8(serial_of(id)).bytes(bytes).i4(static_cast<int32_t>(4 * base + 1))));
      if (!u.ok()) return pg_fail(u.r, "cannot write the counts");
    }
    return kOk;
  });
}

// Goes through put with replace false, so an existing name fails with kExists. The new record has
// no counts, so put stores zeros.
int32_t PgStore::define(const Extent& e, std::string_view name, Ident& id) {
  Record rec;
  rec.name = name;
  rec.extent = e;
  return change([&]() -> int32_t {
    const int32_t s = put(rec, false);
    if (s == kOk) id = ident_of(rec.serial);
    return s;
  });
}

int32_t PgStore::get_text(Ident id, TextField field, int32_t number, std::string& out) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  // Numbered calibrations have their own table. The extent lookup first confirms that the spectrum
  // exists, and an absent number reads as empty text rather than a failure.
  if (field == TextField::NumberedCalibration) {
    Extent e;
    s = locate(id, e);
    if (s != kOk) return s;
    Result q(run("SELECT text FROM calibration WHERE serial = $1 AND number = $2",
                 Params().i8(serial_of(id)).i4(number)));
    if (!q.ok()) return pg_fail(q.r, "cannot read a calibration");
    out = q.rows() ? get_bytes(q.r, 0, 0) : std::string();
    return kOk;
  }
  // Other fields map to a column of spectrum through text_column. The column name is spliced into
  // the SQL, and the serial is a parameter.
  const std::string sql =
      std::string("SELECT ") + text_column(field) + " FROM spectrum WHERE serial = $1";
  Result q(run(sql.c_str(), Params().i8(serial_of(id))));
  if (!q.ok()) return pg_fail(q.r, "cannot read a text");
  if (q.rows() == 0) return no_spectrum(id);
  out = get_bytes(q.r, 0, 0);
  return kOk;
}

int32_t PgStore::set_text(Ident id, TextField field, int32_t number, std::string_view text) {
  return change([&]() -> int32_t {
    if (field == TextField::NumberedCalibration) {
      Extent e;
      int32_t s = locate(id, e);
      if (s != kOk) return s;
      // A new number is inserted, and an existing one has its text replaced.
      Result u(
          run("INSERT INTO calibration (serial, number, text) VALUES ($1, $2, $3)"
              " ON CONFLICT (serial, number) DO UPDATE SET text = EXCLUDED.text",
              Params().i8(serial_of(id)).i4(number).bytes(text)));
      return u.ok() ? kOk : pg_fail(u.r, "cannot store a calibration");
    }
    const std::string sql =
        std::string("UPDATE spectrum SET ") + text_column(field) + " = $1 WHERE serial = $2";
    Result u(run(sql.c_str(), Params().bytes(text).i8(serial_of(id))));
    if (!u.ok()) return pg_fail(u.r, "cannot store a text");
    return std::strcmp(PQcmdTuples(u.r), "1") == 0 ? kOk : no_spectrum(id);
  });
}

// Like define, but with a whole record and the caller's replace choice, in a change of its own.
int32_t PgStore::store(Record& rec, bool replace) {
  return change([&]() -> int32_t { return put(rec, replace); });
}

int32_t PgStore::put(Record& rec, bool replace) {
  // Checks the extent as the agent does, and requires counts to be either empty (stored as zeros)
  // or exactly count x rows long.
  const int64_t cells =
      static_cast<int64_t>(rec.extent.count) * (rec.extent.count2 > 0 ? rec.extent.count2 : 1);
  if (rec.extent.count < 0 || rec.extent.count2 < 0 || cells > kMaxCounts)
    return fail(kBadArgument, "spectrum " + quoted_name(rec.name) + " too large or of negative extent");
  if (!rec.counts.empty() && static_cast<int64_t>(rec.counts.size()) != cells)
    return fail(kBadArgument, "spectrum " + quoted_name(rec.name) + ": counts do not match its extent");
  std::string bytes(4 * static_cast<size_t>(cells), '\0');
  if (!rec.counts.empty())
    counts_to_le(rec.counts.data(), rec.counts.size(), reinterpret_cast<unsigned char*>(bytes.data()));
  // put rewrites extents, so cached ones are dropped before the row changes.
  extents_.clear();
  int64_t existing = 0;
  {
    // FOR UPDATE locks an existing row for the rest of the transaction, so the check and the write
    // below see the same spectrum.
    Result q(
        run("SELECT serial FROM spectrum WHERE name = $1 FOR UPDATE", Params().bytes(rec.name)));
    if (!q.ok()) return pg_fail(q.r, "cannot look up " + quoted_name(rec.name));
    if (q.rows()) existing = get_int(q.r, 0, 0);
  }
  if (existing && !replace) return fail(kExists, "spectrum exists already: " + quoted_name(rec.name));
  Params p;
  p.bytes(rec.title)
      .bytes(rec.label)
      .i4(rec.extent.first)
      .i4(rec.extent.count)
      .i4(rec.extent.first2)
      .i4(rec.extent.count2)
      .i4(rec.extent.extra)
      .i4(rec.min)
      .i4(rec.max)
      .bytes(rec.calibration)
      .bytes(bytes);
  // The last parameter is the serial for an update or the name for an insert; both statements take
  // it as $12, so the first eleven are shared.
  if (existing) p.i8(existing);
  else p.bytes(rec.name);
  const char* sql =
      existing ? "UPDATE spectrum SET title=$1, label=$2, first=$3, count=$4, first2=$5, count2=$6,"
                 " extra=$7, minimum=$8, maximum=$9, calibration=$10, counts=$11 WHERE serial=$12"
                 " RETURNING serial"
               : "INSERT INTO spectrum (title, label, first, count, first2, count2, extra, minimum,"
                 " maximum, calibration, counts, name) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
                 " $10, $11, $12) RETURNING serial";
  // RETURNING serial gives the new or kept serial without a second query.
  Result u(run(sql, p));
  if (!u.ok()) {
    const char* state = PQresultErrorField(u.r, PG_DIAG_SQLSTATE);
    if (state && std::strcmp(state, "2200H") == 0)  // sequence exhausted
      return fail(kIoError, "store failure: no identifier left in the store");
    return pg_fail(u.r, "cannot store " + quoted_name(rec.name));
  }
  const int64_t serial = get_int(u.r, 0, 0);
  // The sequence has the same cap, and a larger serial is refused as no identifier left.
  if (serial > kMaxSerial) return fail(kIoError, "store failure: no identifier left in the store");
  rec.serial = static_cast<uint32_t>(serial);
  // Numbered calibrations are replaced as a whole: every one of this serial is deleted, then the
  // record's list is inserted.
  Result d(run("DELETE FROM calibration WHERE serial = $1", Params().i8(serial)));
  if (!d.ok()) return pg_fail(d.r, "cannot store " + quoted_name(rec.name));
  for (const auto& [number, text] : rec.numbered) {
    Result c(run("INSERT INTO calibration (serial, number, text) VALUES ($1, $2, $3)",
                 Params().i8(serial).i4(number).bytes(text)));
    if (!c.ok()) return pg_fail(c.r, "cannot store a calibration of " + quoted_name(rec.name));
  }
  // Both records are checked before either is written; put_acquisition and put_width delete the
  // old rows, so a record not given clears its row.
  int32_t s = check_acquisition(rec.acquisition);
  if (s == kOk) s = check_width(rec.width);
  if (s == kOk) s = put_acquisition(rec.serial, rec.acquisition);
  if (s == kOk) s = put_width(rec.serial, rec.width);
  return s;
}

// Reads the spectrum row, then its numbered calibrations in number order, then acquisition and
// width. Counts are read only when asked, one row at a time through read, so each row's length is
// checked.
int32_t PgStore::load(Ident id, Record& rec, bool with_counts) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  Result q(
      run("SELECT serial, name, title, label, first, count, first2, count2, extra, minimum,"
          " maximum, calibration FROM spectrum WHERE serial = $1",
          Params().i8(serial_of(id))));
  if (!q.ok()) return pg_fail(q.r, "cannot read a spectrum");
  if (q.rows() == 0) return no_spectrum(id);
  rec.serial = static_cast<uint32_t>(get_int(q.r, 0, 0));
  rec.name = get_bytes(q.r, 0, 1);
  rec.title = get_bytes(q.r, 0, 2);
  rec.label = get_bytes(q.r, 0, 3);
  rec.extent =
      Extent{static_cast<int32_t>(get_int(q.r, 0, 4)), static_cast<int32_t>(get_int(q.r, 0, 5)),
             static_cast<int32_t>(get_int(q.r, 0, 6)), static_cast<int32_t>(get_int(q.r, 0, 7)),
             static_cast<int32_t>(get_int(q.r, 0, 8))};
  rec.min = static_cast<int32_t>(get_int(q.r, 0, 9));
  rec.max = static_cast<int32_t>(get_int(q.r, 0, 10));
  rec.calibration = get_bytes(q.r, 0, 11);
  rec.numbered.clear();
  Result c(run("SELECT number, text FROM calibration WHERE serial = $1 ORDER BY number",
               Params().i8(rec.serial)));
  if (!c.ok()) return pg_fail(c.r, "cannot read the calibrations");
  for (int i = 0; i < c.rows(); ++i)
    rec.numbered.emplace_back(static_cast<int32_t>(get_int(c.r, i, 0)), get_bytes(c.r, i, 1));
  s = load_records(rec.serial, rec.acquisition, rec.width);
  if (s != kOk) return s;
  rec.counts.clear();
  if (with_counts) {
    const int32_t rows = rec.extent.count2 > 0 ? rec.extent.count2 : 1;
    rec.counts.resize(static_cast<size_t>(static_cast<int64_t>(rec.extent.count) * rows));
    for (int32_t r = 0; r < rows; ++r) {
      // For a two-dimensional spectrum each pass asks for one row (first2 + r, count2 1). A
      // one-dimensional one passes count2 0, which read takes as the spectrum's single row.
      s = read(id, rec.extent.first, rec.extent.count,
               rec.extent.count2 > 0 ? rec.extent.first2 + r : 0, rec.extent.count2 > 0 ? 1 : 0,
               rec.counts.data() + static_cast<int64_t>(r) * rec.extent.count);
      if (s != kOk) return s;
    }
  }
  return kOk;
}

// Loads every record without counts, in serial order, within the one snapshot begin_read opened.
int32_t PgStore::list(std::vector<Record>& out) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  out.clear();
  Result q(run("SELECT serial FROM spectrum ORDER BY serial", Params()));
  if (!q.ok()) return pg_fail(q.r, "cannot list the spectra");
  for (int i = 0; i < q.rows(); ++i) {
    Record r;
    s = load(ident_of(static_cast<uint32_t>(get_int(q.r, i, 0))), r, false);
    if (s != kOk) return s;
    out.push_back(std::move(r));
  }
  return kOk;
}

int32_t PgStore::serials(std::vector<uint32_t>& out) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  out.clear();
  Result q(run("SELECT serial FROM spectrum ORDER BY serial", Params()));
  if (!q.ok()) return pg_fail(q.r, "cannot list the spectra");
  for (int i = 0; i < q.rows(); ++i) out.push_back(static_cast<uint32_t>(get_int(q.r, i, 0)));
  return kOk;
}

int32_t PgStore::quick_check(std::vector<std::string>& out) {
  // What the server can say cheaply: that it answers and holds the store's tables. The
  // spectra themselves are read whole by the check that follows.
  out.assign(1, "ok");
  return connect();
}

// Deleting the spectrum row also deletes its calibrations, acquisition and width through the
// schema's cascading references.
int32_t PgStore::remove(Ident id) {
  return change([&]() -> int32_t {
    Result d(run("DELETE FROM spectrum WHERE serial = $1", Params().i8(serial_of(id))));
    if (!d.ok()) return pg_fail(d.r, "cannot remove a spectrum");
    return std::strcmp(PQcmdTuples(d.r), "1") == 0 ? kOk : no_spectrum(id);
  });
}

// Both records are reset first, so a spectrum with no row in either table comes back with
// defaults. Layout 1 has no kind column, so version_ picks the column list.
int32_t PgStore::load_records(uint32_t serial, Acquisition& a, WidthCalibration& w) {
  a = Acquisition{};
  w = WidthCalibration{};
  Result q(run(version_ >= 2 ? "SELECT live, real, start, start_local, detector, geometry, kind"
                               " FROM acquisition WHERE serial = $1"
                             : "SELECT live, real, start, start_local, detector, geometry"
                               " FROM acquisition WHERE serial = $1",
               Params().i8(serial)));
  if (!q.ok()) return pg_fail(q.r, "cannot read an acquisition");
  if (q.rows()) {
    // A NULL time leaves the Acquisition default in place.
    if (!PQgetisnull(q.r, 0, 0)) a.live_time = get_double(q.r, 0, 0);
    if (!PQgetisnull(q.r, 0, 1)) a.real_time = get_double(q.r, 0, 1);
    a.start = get_bytes(q.r, 0, 2);
    // A binary boolean is one byte, nonzero for true.
    a.start_is_local = PQgetvalue(q.r, 0, 3)[0] != 0;
    a.detector = get_bytes(q.r, 0, 4);
    a.geometry = get_bytes(q.r, 0, 5);
    if (version_ >= 2) a.detector_kind = get_bytes(q.r, 0, 6);
  }
  Result c(run("SELECT coefficients, note FROM width_calibration WHERE serial = $1",
               Params().i8(serial)));
  if (!c.ok()) return pg_fail(c.r, "cannot read a width calibration");
  if (c.rows()) {
    double v[kWidthReals];
    if (!get_doubles(c.r, 0, 0, v, kWidthReals))
      return fail(kDamaged, "damaged store: the width calibration of serial " +
                                std::to_string(serial) + " does not hold 12 reals");
    w.present = true;
    w.a = v[0];
    w.b = v[1];
    w.c = v[2];
    // Entries 0 to 2 are a, b and c; entries 3 to 11 are the 3 x 3 covariance in order.
    for (size_t i = 0; i < 9; ++i) w.covariance[i] = v[3 + i];
    w.note = get_bytes(c.r, 0, 1);
  }
  return kOk;
}

int32_t PgStore::put_acquisition(uint32_t serial, const Acquisition& a) {
  // Delete, then insert, so storing the same serial again leaves one row; when known(a) is false
  // the old row is simply gone.
  Result d(run("DELETE FROM acquisition WHERE serial = $1", Params().i8(serial)));
  if (!d.ok()) return pg_fail(d.r, "cannot store an acquisition");
  if (!known(a)) return kOk;
  // A layout 1 store has no kind column. A non-empty kind fails there as kReadOnly and names the
  // upgrade, while an empty kind is stored without it.
  if (version_ < 2 && !a.detector_kind.empty()) return needs_upgrade("detector kind");
  Params p;
  p.i8(serial)
      .f8_or_null(a.live_time)
      .f8_or_null(a.real_time)
      .bytes(a.start)
      .boolean(a.start_is_local)
      .bytes(a.detector)
      .bytes(a.geometry);
  if (version_ >= 2) p.bytes(a.detector_kind);
  Result u(run(version_ >= 2
                   ? "INSERT INTO acquisition (serial, live, real, start, start_local, detector,"
                     " geometry, kind) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
                   : "INSERT INTO acquisition (serial, live, real, start, start_local, detector,"
                     " geometry) VALUES ($1, $2, $3, $4, $5, $6, $7)",
               p));
  return u.ok() ? kOk : pg_fail(u.r, "cannot store an acquisition");
}

int32_t PgStore::needs_upgrade(const char* what) {
  return fail(kReadOnly, std::string("store of layout version ") + std::to_string(version_) +
                             " keeps no " + what + ": run 'specstore upgrade' on " +
                             redact_conninfo(conninfo_));
}

// Brings a store to kPgLayoutVersion in one change. The version row is read again under FOR
// UPDATE, so two upgrades wait for each other, and only a store at layout 1 gets the added column.
// On failure version_ returns to what connect read; sealed and skipped are only cleared here.
int32_t PgStore::upgrade(int32_t& from, int64_t& sealed, std::vector<std::string>& skipped) {
  sealed = 0;
  skipped.clear();
  int32_t s = connect();
  if (s != kOk) return s;
  from = version_;
  const int32_t before = version_;
  s = change([&]() -> int32_t {
    // Read the version again inside the transaction: another process may have upgraded
    // the store since this one connected.
    Result q(PQexec(conn_, "SELECT value FROM spectools_store WHERE key = 'layout' FOR UPDATE"));
    if (!q.ok()) return pg_fail(q.r, "cannot read the store's layout");
    const std::string v = q.rows() == 1 ? PQgetvalue(q.r, 0, 0) : "";
    // The text "1" means layout 1; any other value is taken as the newest layout, so nothing below
    // runs.
    from = v == "1" ? 1 : kPgLayoutVersion;
    int32_t st = kOk;
    if (from < 2) st = exec(kSchemaV2, "cannot add the detector kind of layout version 2");
    if (st == kOk && from != kPgLayoutVersion)
      st = exec(("UPDATE spectools_store SET value = '" + std::to_string(kPgLayoutVersion) +
                 "' WHERE key = 'layout'")
                    .c_str(),
                "cannot set the layout version");
    if (st == kOk) version_ = kPgLayoutVersion;
    return st;
  });
  if (s != kOk) version_ = before;
  return s;
}

// Deleted and inserted again as for acquisitions; a width with present false just removes the row.
int32_t PgStore::put_width(uint32_t serial, const WidthCalibration& w) {
  Result d(run("DELETE FROM width_calibration WHERE serial = $1", Params().i8(serial)));
  if (!d.ok()) return pg_fail(d.r, "cannot store a width calibration");
  if (!w.present) return kOk;
  // The array is a, b and c, then the nine covariance entries, the order load_records reads back.
  double v[kWidthReals] = {w.a, w.b, w.c};
  for (size_t i = 0; i < 9; ++i) v[3 + i] = w.covariance[i];
  Result u(run("INSERT INTO width_calibration (serial, coefficients, note) VALUES ($1, $2, $3)",
               Params().i8(serial).f8_array(v, kWidthReals).bytes(w.note)));
  return u.ok() ? kOk : pg_fail(u.r, "cannot store a width calibration");
}

// locate runs first so that a missing spectrum fails as no_spectrum; load_records alone returns
// defaults for any serial.
int32_t PgStore::get_acquisition(Ident id, Acquisition& out) {
  Extent e;
  const int32_t s = locate(id, e);
  if (s != kOk) return s;
  WidthCalibration w;
  return load_records(serial_of(id), out, w);
}

int32_t PgStore::get_width(Ident id, WidthCalibration& out) {
  Extent e;
  const int32_t s = locate(id, e);
  if (s != kOk) return s;
  Acquisition a;
  return load_records(serial_of(id), a, out);
}

// The locate inside the change confirms the spectrum before its acquisition row is replaced.
int32_t PgStore::set_acquisition(Ident id, const Acquisition& in) {
  return change([&]() -> int32_t {
    Extent e;
    const int32_t s = locate(id, e);
    return s == kOk ? put_acquisition(serial_of(id), in) : s;
  });
}

int32_t PgStore::set_width(Ident id, const WidthCalibration& in) {
  return change([&]() -> int32_t {
    Extent e;
    const int32_t s = locate(id, e);
    return s == kOk ? put_width(serial_of(id), in) : s;
  });
}

int32_t PgStore::get_curve(std::string_view name, EfficiencyCurve& out) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  int32_t s = begin_read();
  if (s != kOk) return s;
  Result q(run("SELECT json FROM efficiency_curve WHERE name = $1", Params().bytes(name)));
  if (!q.ok()) return pg_fail(q.r, "cannot read an efficiency curve");
  // A missing curve reuses kNoSpectrum as its status.
  if (q.rows() == 0) return fail(kNoSpectrum, "no such efficiency curve: " + quoted_name(name));
  out.name = name;
  out.json = get_bytes(q.r, 0, 0);
  return kOk;
}

int32_t PgStore::put_curve(const EfficiencyCurve& in, bool replace) {
  return change([&]() -> int32_t {
    Result u(run(replace ? "INSERT INTO efficiency_curve (name, json) VALUES ($1, $2)"
                           " ON CONFLICT (name) DO UPDATE SET json = EXCLUDED.json"
                         : "INSERT INTO efficiency_curve (name, json) VALUES ($1, $2)",
                 Params().bytes(in.name).bytes(in.json)));
    if (u.ok()) return kOk;
    // Without replace, a duplicate name fails at the insert. Its state code becomes kExists naming
    // the curve, before the general mapping.
    const char* state = PQresultErrorField(u.r, PG_DIAG_SQLSTATE);
    if (state && std::strcmp(state, "23505") == 0)
      return fail(kExists, "efficiency curve exists already: " + quoted_name(in.name));
    return pg_fail(u.r, "cannot store an efficiency curve");
  });
}

int32_t PgStore::curve_names(std::vector<std::string>& names) {
  if (!conn_) return fail(kNotConnected, "not connected to a store");
  // Cleared before begin_read, so a failed read leaves it empty.
  names.clear();
  int32_t s = begin_read();
  if (s != kOk) return s;
  Result q(run("SELECT name FROM efficiency_curve ORDER BY name", Params()));
  if (!q.ok()) return pg_fail(q.r, "cannot list the efficiency curves");
  for (int i = 0; i < q.rows(); ++i) names.push_back(get_bytes(q.r, i, 0));
  return kOk;
}

int32_t PgStore::remove_curve(std::string_view name) {
  return change([&]() -> int32_t {
    Result d(run("DELETE FROM efficiency_curve WHERE name = $1", Params().bytes(name)));
    if (!d.ok()) return pg_fail(d.r, "cannot remove an efficiency curve");
    // The affected row count tells whether the curve existed.
    return std::strcmp(PQcmdTuples(d.r), "1") == 0
               ? kOk
               : fail(kNoSpectrum, "no such efficiency curve: " + quoted_name(name));
  });
}

}  // namespace store
