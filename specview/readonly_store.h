// The store that SPECSTORE names, opened so that nothing can change it: a file through the
// file engine's read-only open; a server through connections whose transactions the
// server itself keeps read-only (default_transaction_read_only, given to libpq in
// PGOPTIONS, which the store agent that a worker starts inherits too).
#pragma once

#include <memory>
#include <string>

#include "store/admin.h"
#include "store/backend.h"

namespace specview {

// Adds the read-only setting to this process's PGOPTIONS (kept by every libpq connection
// made afterwards, in this process and in the processes it starts). Call before any
// connection.
void make_server_connections_read_only();

// A store for listing and reading whole spectra (not connected), or nullptr with `error`
// set when SPECSTORE names a server and this build has no server engine.
std::unique_ptr<store::AdminStore> open_catalog_store(const std::string& where, std::string& error);

// Puts the store client (the operations of client.h, which the analysis uses) on a
// read-only engine for the store at `where`, and keeps the completion-code file alone.
void use_read_only_client(const std::string& where);

}  // namespace specview
