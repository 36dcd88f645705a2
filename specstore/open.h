// The store that SPECSTORE names, for the admin tool: a file (SQLite) or a server
// (PostgreSQL, when this build has it).
#pragma once

#include <memory>
#include <string>

#include "store/admin.h"

namespace specstore {

// An unconnected store for where (a file path or a server connection string). Throws
// std::runtime_error when where names a server and this build has no server store.
std::unique_ptr<store::AdminStore> make_store(const std::string& where);
// Makes a new, empty store at where; returns the client status (kExists when one is there).
int32_t create_store(const std::string& where);

}  // namespace specstore
