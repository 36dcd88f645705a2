// specstore create: makes a new, empty store.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

const char* const kCreateHelp =
    "usage: specstore create\n"
    "Makes the store named by SPECSTORE (default experiment.db); fails if the file exists.\n"
    "For a server store, makes the store's tables in the (empty) database SPECSTORE names.\n";

int cmd_create(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("create takes no arguments");
  const std::string path = store::store_path();
  // Fails when the file already exists; the store layer's error text becomes the message.
  if (create_store(path) != store::kOk) throw Failure(store::last_error());
  // The name goes through redact_conninfo before printing, since SPECSTORE may be a server
  // connection string.
  out("created store " + store::redact_conninfo(path) + "\n");
  return kExitOk;
}

}  // namespace specstore
