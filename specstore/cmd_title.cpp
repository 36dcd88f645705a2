// specstore title: sets a spectrum's title.
#include "specstore/command.h"

#include "specstore/open.h"

namespace specstore {

const char* const kTitleHelp =
    "usage: specstore title NAME TEXT\n"
    "Sets the title of a spectrum.\n";

int cmd_title(const std::vector<std::string>& a) {
  // Exactly two arguments are required: the name and the text. The text may be any word, because
  // no options are parsed.
  if (a.size() != 2) throw Usage("title takes a spectrum name and a text");
  const auto db_owner = make_store(store::store_path());
  store::AdminStore& db = *db_owner;
  open_store(db);
  // The title goes through set_text with TextField::Title, and a failing status becomes a Failure
  // through check.
  check(db.set_text(lookup(db, a[0]), store::TextField::Title, 0, a[1]));
  return kExitOk;
}

}  // namespace specstore
