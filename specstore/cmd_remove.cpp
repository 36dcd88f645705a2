// specstore remove: removes a spectrum.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

const char* const kRemoveHelp =
    "usage: specstore remove NAME\n"
    "Removes a spectrum. Its identifier is never given to another spectrum.\n";

int cmd_remove(const std::vector<std::string>& a) {
  // No options are parsed here, so a name beginning with '-' is taken as it stands.
  if (a.size() != 1) throw Usage("remove takes one spectrum name");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // The name is turned into an identifier by lookup, and any non-kOk status from remove becomes a
  // Failure through check.
  check(db.remove(lookup(db, a[0])));
  return kExitOk;
}

}  // namespace specstore
