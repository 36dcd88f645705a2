#include "store/engines.h"

#include <cstdlib>

#include "store/agent_backend.h"
#include "store/sqlite_store.h"

namespace store {

namespace {

bool any_location(std::string_view) { return true; }

std::unique_ptr<Backend> file_client(const std::string& where) {
  return std::make_unique<SqliteStore>(where);
}

std::unique_ptr<Backend> server_client(const std::string& where) {
  return std::make_unique<AgentBackend>(where);
}

// The server row comes first: a file may have any name, a server only the forms above.
constexpr EngineEntry kEngines[] = {
    {EngineKind::Server, "server", is_server_store, server_client},
    {EngineKind::File, "file", any_location, file_client},
};

}  // namespace

std::string store_path() {
  const char* p = std::getenv("SPECSTORE");
  return p && *p ? std::string(p) : std::string("experiment.db");
}

bool is_server_store(std::string_view text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // key=value form: the first word is a keyword (lower-case letters and '_') and an '='.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_')) ++i;
  if (i == start) return false;
  while (i < text.size() && text[i] == ' ') ++i;
  return i < text.size() && text[i] == '=';
}

std::span<const EngineEntry> engines() { return kEngines; }

const EngineEntry& engine_for(std::string_view where) {
  for (const EngineEntry& e : kEngines)
    if (e.names(where)) return e;
  return kEngines[std::size(kEngines) - 1];
}

}  // namespace store
