// sread throughput on a 65536-channel spectrum in a real SQLite store file: one read of the
// whole spectrum, 256-channel reads as the access layer makes them, one 64-channel window
// a snapshot, the access layer's channel-by-channel scan, and connecting plus reading (the
// work of a short program). Every read checks the checksums of the blocks it touches.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "spectools/access.h"
#include "store/client.h"
#include "store/sqlite_store.h"

namespace {

constexpr int32_t kChannels = 65536;

// A store with one spectrum "s" of kChannels channels, made once per process.
struct Fixture {
  std::string dir, path;
  store::Ident id;
  Fixture() {
    char tmpl[] = "/tmp/bench_store_XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.db";
    setenv("SPECSTORE", path.c_str(), 1);
    store::SqliteStore::create(path);
    store::SqliteStore db(path);
    db.connect();
    store::Record r;
    r.name = "s";
    r.extent = store::Extent{0, kChannels, 0, 0, 0};
    r.counts.resize(kChannels);
    for (int32_t i = 0; i < kChannels; ++i) r.counts[static_cast<size_t>(i)] = i % 977;
    db.store(r, false);
    id = store::ident_of(r.serial);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void connect() {
  int32_t status = 0;
  store::sexpt(status);
  if (status != 0) std::abort();
}

// Whole spectrum in one call, each iteration its own snapshot.
void BM_SreadWhole(benchmark::State& state) {
  Fixture& f = fixture();
  connect();
  std::vector<int32_t> buf(kChannels);
  int32_t status = 0;
  store::Ident none;
  for (auto _ : state) {
    store::sread(f.id, 0, kChannels, 0, 0, buf.data(), 4, status);
    store::sname(none, "", 0, status);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.SetBytesProcessed(state.iterations() * kChannels * 4);
  store::sweep();
}
BENCHMARK(BM_SreadWhole);

// 256 reads of 256 channels, as an upward scan through the access layer makes them.
void BM_SreadBlocks256(benchmark::State& state) {
  Fixture& f = fixture();
  connect();
  int32_t buf[256];
  int32_t status = 0;
  store::Ident none;
  for (auto _ : state) {
    for (int32_t c = 0; c < kChannels; c += 256) store::sread(f.id, c, 256, 0, 0, buf, 4, status);
    store::sname(none, "", 0, status);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.SetBytesProcessed(state.iterations() * kChannels * 4);
  store::sweep();
}
BENCHMARK(BM_SreadBlocks256);

// A 64-channel window read in its own snapshot, as a program that fits one peak does:
// the description is checked once and one block of counts.
void BM_SreadWindow(benchmark::State& state) {
  Fixture& f = fixture();
  connect();
  int32_t buf[64];
  int32_t status = 0;
  store::Ident none;
  int32_t at = 0;
  for (auto _ : state) {
    store::sread(f.id, at, 64, 0, 0, buf, 4, status);
    store::sname(none, "", 0, status);
    at = (at + 4099) % (kChannels - 64);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  store::sweep();
}
BENCHMARK(BM_SreadWindow);

// Every channel through igtchn on unit 1.
void BM_AccessScan(benchmark::State& state) {
  Fixture& f = fixture();
  connect();
  int32_t v = 0;
  for (auto _ : state) {
    spectools::opnspr(1, f.id.n1, f.id.n2);
    for (int32_t c = 0; c < kChannels; ++c) spectools::igtchn(1, c, v);
    spectools::clsspr(1);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  store::sweep();
}
BENCHMARK(BM_AccessScan);

// Connect, look up, read everything, disconnect.
void BM_ConnectAndRead(benchmark::State& state) {
  fixture();
  std::vector<int32_t> buf(kChannels);
  int32_t status = 0;
  for (auto _ : state) {
    connect();
    store::Ident id;
    store::sname(id, "s", 1, status);
    int32_t first, count, f2, n2, x;
    store::sinq(id, first, count, f2, n2, x, status);
    store::sread(id, first, count, 0, 0, buf.data(), 4, status);
    store::sweep();
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_ConnectAndRead);

// The floor of BM_ConnectAndRead: SQLite alone opens the file read-only, opens the counts'
// blob and reads its bytes in one call, then closes (no checks, no conversion).
void BM_SqliteOpenBlobRead(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<int32_t> buf(kChannels);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db, "main", "spectrum", "counts", store::serial_of(f.id), 0, &blob) !=
            SQLITE_OK ||
        sqlite3_blob_read(blob, buf.data(), 4 * kChannels, 0) != SQLITE_OK)
      std::abort();
    sqlite3_blob_close(blob);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_SqliteOpenBlobRead);

}  // namespace

BENCHMARK_MAIN();
