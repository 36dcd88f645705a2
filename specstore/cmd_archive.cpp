// specstore archive: prepares a store file for a read-only place.
#include "specstore/command.h"

#include "store/sqlite_store.h"

namespace specstore {

const char* const kArchiveHelp =
    "usage: specstore archive\n"
    "Prepares the store to be read where it cannot be written (a read-only mount, a\n"
    "folder its readers cannot write): it then needs no file of its own beside it. Run it\n"
    "when no program uses the store. The next program that can write the store undoes it.\n";

// Works only on a file store: a server store is a usage error. It builds a SqliteStore directly
// instead of calling make_store.
int cmd_archive(const std::vector<std::string>& a) {
  if (!a.empty()) throw Usage("archive takes no arguments");
  const std::string where = store::store_path();
  if (store::is_server_store(where))
    throw Usage(
        "archive prepares a store file for a read-only place; a server store needs no such step");
  store::SqliteStore db(where);
  open_store(db);
  check(db.archive());
  out("store " + db.where() + " can be read from a read-only place now\n");
  return kExitOk;
}

}  // namespace specstore
