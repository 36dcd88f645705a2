#include "specstore/open.h"

#include <stdexcept>

#include "store/agent_backend.h"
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

std::unique_ptr<store::AdminStore> make_store(const std::string& where) {
  if (store::is_server_store(where)) {
#ifdef SPECTOOLS_HAVE_POSTGRES
    return std::make_unique<store::PgStore>(where);
#else
    no_server(where);
#endif
  }
  return std::make_unique<store::SqliteStore>(where);
}

int32_t create_store(const std::string& where) {
  if (store::is_server_store(where)) {
#ifdef SPECTOOLS_HAVE_POSTGRES
    return store::PgStore::create(where);
#else
    no_server(where);
#endif
  }
  return store::SqliteStore::create(where);
}

}  // namespace specstore
