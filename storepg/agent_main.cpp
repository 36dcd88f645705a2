// specstore-pg: the store agent. A program linked without the server's client library
// starts it on its first store operation and sends it every operation over standard input;
// the replies go to standard output (store/wire.h). It holds one connection to the server
// store and ends at the end of its input, which rolls back whatever is open.
#include <signal.h>

#include <memory>

#include "store/wire.h"
#include "storepg/agent.h"
#include "storepg/pg_store.h"

int main() {
  // An interrupt typed at the terminal reaches the whole process group: the program decides
  // what it means, and the agent ends when the program does.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  store::agent::Session session([](const std::string& conninfo) {
    return std::unique_ptr<store::Backend>(new store::PgStore(conninfo));
  });
  std::string body;
  bool done = false;
  while (!done && store::wire::receive(0, body))
    if (!store::wire::send(1, session.answer(body, done))) return 1;
  return 0;
}
