// The store that SPECSTORE names, for the admin tool: a file (SQLite) or a server
// (PostgreSQL, when this build has it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/admin.h"

namespace specstore {

// An unconnected store for where (a file path or a server connection string). Throws
// std::runtime_error when where names a server and this build has no server store.
std::unique_ptr<store::AdminStore> make_store(const std::string& where);
// Makes a new, empty store at where; returns the client status (kExists when one is there).
int32_t create_store(const std::string& where);

}  // namespace specstore

namespace specstore {

// specstore copy FROM TO [--replace]: every spectrum (counts, texts, calibrations,
// acquisition, width calibration) and every efficiency curve of the store FROM into the
// store TO, in one transaction of TO, then each one read back from TO and compared with
// FROM. Returns the exit status; prints its own messages.
int cmd_copy(const std::vector<std::string>& args);
inline constexpr const char* kCopyHelp =
    "usage: specstore copy FROM TO [--replace]\n"
    "Copies every spectrum (counts, title, header, calibrations, acquisition, width\n"
    "calibration) and every efficiency curve of the store FROM into the store TO, in one\n"
    "transaction, then reads each one back from TO and compares it with FROM. FROM and TO\n"
    "are store files or server connection strings (postgresql://host/db, or host=... dbname=...);\n"
    "TO must exist (specstore create). A spectrum or curve whose name TO holds already is\n"
    "refused unless --replace. Identifiers are TO's own: names carry over.\n";

}  // namespace specstore
