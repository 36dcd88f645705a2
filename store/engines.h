// Which engine serves the experiment store: decided in this one place.
//
// The environment variable SPECSTORE names the store (store_path(), the only reader of it):
// a file path is a store of the SQLite file engine; a server connection string (a libpq
// URI, postgresql://..., or key=value words such as "host=db1 dbname=run42") is a store on
// a PostgreSQL server. engine_for() maps a location to its row of kEngines; the store
// client takes its engine from that row, and the admin tool (which links the server's
// client library and so reaches the server directly) chooses by the same kind.
//
// A new engine is one row here (its kind, how a location names it, the client's engine
// for it), its implementation of Backend (and AdminStore for the admin tool, see
// specstore/open.cpp), and one row of the engine contract test (tests/store).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "store/backend.h"

namespace store {

enum class EngineKind { File, Server };

// The store SPECSTORE names, else experiment.db in the working directory.
std::string store_path();

// True when text names a server store (a libpq URI, postgresql://..., or a key=value
// connection string such as "host=db1 dbname=run42"), not a file.
bool is_server_store(std::string_view text);

struct EngineEntry {
  EngineKind kind;
  const char* name;  // for messages and tests: "file", "server"
  // Does the location name a store of this engine? The rows are tried in order; the last
  // one takes every location.
  bool (*names)(std::string_view where);
  // The engine the store client (client.h) uses for a store of this kind. A server is
  // reached through the store agent, so that the programs need not link the server's
  // client library.
  std::unique_ptr<Backend> (*client)(const std::string& where);
};

// Every engine, in the order they are tried.
std::span<const EngineEntry> engines();

// The engine of a location (never fails: a location that names no server is a file).
const EngineEntry& engine_for(std::string_view where);

}  // namespace store
