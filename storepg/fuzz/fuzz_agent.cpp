// libFuzzer entry point for the store agent: the input is a run of requests, each a 16-bit
// little-endian length and that many bytes of body, answered by one agent session on the
// in-memory engine (connected first, with one spectrum of 100 channels and one of 4 x 3).
// Any reply is fine; a crash, a sanitizer report, an exception, or a reply that is not one
// well-formed frame is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/memory_backend.h"
#include "store/wire.h"
#include "storepg/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  store::agent::Session session([](const std::string&) {
    auto db = std::make_unique<store::MemoryBackend>();
    store::Ident id;
    db->define(store::Extent{10, 100, 0, 0, 0}, "a", id);
    db->define(store::Extent{0, 4, 100, 3, 0}, "m", id);
    return std::unique_ptr<store::Backend>(std::move(db));
  });
  bool done = false;
  session.answer(store::wire::Writer().u8(static_cast<uint8_t>(store::wire::Op::kConnect)).str("x").frame().substr(4), done);
  size_t at = 0;
  while (!done && at + 2 <= size) {
    const size_t n = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) break;
    const std::string body(reinterpret_cast<const char*>(data + at), n);
    at += n;
    const std::string reply = session.answer(body, done);
    if (reply.size() < 8) __builtin_trap();
    const uint32_t len = static_cast<uint8_t>(reply[0]) | static_cast<uint8_t>(reply[1]) << 8 |
                         static_cast<uint8_t>(reply[2]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(reply[3])) << 24;
    if (len != reply.size() - 4) __builtin_trap();
  }
  return 0;
}
