#include "specstore/open.h"

#include <stdexcept>

#include "store/engines.h"
#include "store/sqlite_store.h"
#ifdef SPECTOOLS_HAVE_POSTGRES
#include "storepg/pg_store.h"
#endif

namespace specstore {

namespace {

[[noreturn, maybe_unused]] void no_server(const std::string& where) {
  throw std::runtime_error("SPECSTORE names a server store (" + store::redact_conninfo(where) +
                           "), and this build of specstore has none: build it with libpq-dev "
                           "installed (-DSPECTOOLS_POSTGRES=ON)");
}

}  // namespace

// The admin tool's side of the engine registry (store/engines.h): the engine is chosen
// there; here each kind gets the engine that offers the admin operations. A server store
// is reached directly, not through the store agent.
std::unique_ptr<store::AdminStore> make_store(const std::string& where) {
  switch (store::engine_for(where).kind) {
    case store::EngineKind::Server:
#ifdef SPECTOOLS_HAVE_POSTGRES
      return std::make_unique<store::PgStore>(where);
#else
      no_server(where);
#endif
    case store::EngineKind::File:
      break;
  }
  return std::make_unique<store::SqliteStore>(where);
}

int32_t create_store(const std::string& where) {
  switch (store::engine_for(where).kind) {
    case store::EngineKind::Server:
#ifdef SPECTOOLS_HAVE_POSTGRES
      return store::PgStore::create(where);
#else
      no_server(where);
#endif
    case store::EngineKind::File:
      break;
  }
  return store::SqliteStore::create(where);
}

}  // namespace specstore
