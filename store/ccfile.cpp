#include "store/ccfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/atomicfile.h"
#include "store/errout.h"
#include "store/sqlite_store.h"

namespace store {

namespace {

// The environment variable that names the code file.
constexpr const char* kCcVariable = "SPECSTORE_CC";

// Files of the store that the code file must never replace: the store and the journal
// files SQLite keeps beside it.
constexpr const char* kStoreSuffixes[] = {"", "-wal", "-shm", "-journal"};

bool told = false;  // a refusal or failure has been said in this process

void tell(const std::string& line) {
  if (told) return;
  told = true;
  std::fflush(stdout);
  error_line(line);
}

void put(const std::string& content) {
  const char* path = std::getenv(kCcVariable);
  if (!path || !*path) return;
  spectools::OutputRules rules;
  rules.special_in_place = false;
  // The code is rewritten several times a run and read right after it; it is not worth a
  // disk flush each time.
  rules.sync = false;
  const std::string store = store_path();
  for (const char* suffix : kStoreSuffixes) {
    struct stat st {};
    if (::stat((store + suffix).c_str(), &st) == 0)
      rules.forbidden.emplace_back(st.st_dev, st.st_ino);
  }
  struct stat cc {};
  if (::stat(path, &cc) == 0) {
    for (const auto& [dev, ino] : rules.forbidden) {
      if (cc.st_dev != dev || cc.st_ino != ino) continue;
      tell(std::string(kCcVariable) + " names the store " + store +
           " (or one of its journal files): no completion code is written there; name "
           "another file");
      return;
    }
  }
  std::string error;
  if (!spectools::write_atomically(path, content, error, rules))
    tell(std::string("cannot write the completion code to ") + path + " (" + kCcVariable +
         "): " + error);
}

}  // namespace

void clear_ccfile() { put(""); }

void write_ccfile(int32_t code) { put(std::to_string(code) + "\n"); }

}  // namespace store
