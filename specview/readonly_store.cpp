/*
 * Opens the store that SPECSTORE names so that specview cannot change it, choosing the engine by
 * is_server_store. A file goes to the file engine opened read-only. A server goes to a server
 * engine whose connections get the read-only setting that make_server_connections_read_only adds
 * to PGOPTIONS.
 */
#include "specview/readonly_store.h"

#include <cstdlib>

#include "store/agent_backend.h"
#include "store/client.h"
#include "store/sqlite_store.h"
#ifdef SPECVIEW_HAVE_POSTGRES
#include "storepg/pg_store.h"
#endif

namespace specview {

void make_server_connections_read_only() {
  static constexpr const char* kReadOnly = "-c default_transaction_read_only=on";
  const char* had = std::getenv("PGOPTIONS");
  // Appends to options already set, so they are kept; with PGOPTIONS unset or empty it is the
  // setting alone.
  std::string options = had && *had ? std::string(had) + " " + kReadOnly : kReadOnly;
  ::setenv("PGOPTIONS", options.c_str(), 1);
}

std::unique_ptr<store::AdminStore> open_catalog_store(const std::string& where,
                                                      [[maybe_unused]] std::string& error) {
  // Without SPECVIEW_HAVE_POSTGRES, a server store yields nullptr and the reason in error, which
  // Catalog reports on each request.
  if (store::is_server_store(where)) {
#ifdef SPECVIEW_HAVE_POSTGRES
    return std::make_unique<store::PgStore>(where);
#else
    error = "SPECSTORE names a server store (" + store::redact_conninfo(where) +
            "), and this build of specview has none: build it with libpq-dev installed";
    return nullptr;
#endif
  }
  auto file = std::make_unique<store::SqliteStore>(where);
  file->open_read_only();
  return file;
}

void use_read_only_client(const std::string& where) {
  store::keep_completion_code();
  if (store::is_server_store(where)) {
    // The agent connects with this process's environment: PGOPTIONS makes it read-only.
    store::use_backend(std::make_unique<store::AgentBackend>(where));
    return;
  }
  auto file = std::make_unique<store::SqliteStore>(where);
  file->open_read_only();
  store::use_backend(std::move(file));
}

}  // namespace specview
