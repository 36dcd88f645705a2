// The store agent's answers to frames from its pipe, on the in-memory engine (no server):
// the fuzz target's seed corpus replayed (every reply one well-formed frame), and the
// hostile reads answered as channels that do not exist before any transfer.
#include <gtest/gtest.h>

#include <filesystem>

#include "run.h"
#include "store/memory_backend.h"
#include "store/wire.h"
#include "storepg/agent.h"

namespace {

namespace fs = std::filesystem;
using store::wire::Op;

// A session on an in-memory store holding "a" (channels 10 to 109) and "m" (4 x 3 from row
// 100), connected; memory is the engine, to count its transfers.
struct Agent {
  store::MemoryBackend* memory = nullptr;
  store::agent::Session session{[this](const std::string&) {
    auto db = std::make_unique<store::MemoryBackend>();
    store::Ident id;
    db->define(store::Extent{10, 100, 0, 0, 0}, "a", id);
    db->define(store::Extent{0, 4, 100, 3, 0}, "m", id);
    memory = db.get();
    return std::unique_ptr<store::Backend>(std::move(db));
  }};
  Agent() { ask(store::wire::Writer().u8(static_cast<uint8_t>(Op::kConnect)).str("x")); }
  // The reply's status and, on failure, its text.
  std::pair<int32_t, std::string> ask(const store::wire::Writer& request) {
    bool done = false;
    const std::string reply = session.answer(request.frame().substr(4), done);
    store::wire::Reader r(std::string_view(reply).substr(4));
    const int32_t status = r.i32();
    return {status, status == store::kOk ? std::string() : r.str()};
  }
};

TEST(AgentFrames, ReadsOutsideTheSpectrumAreNoSuchChannels) {
  Agent agent;
  const struct {
    Op op;
    int32_t first, count, first2, count2;
    std::string text;
  } cases[] = {
      {Op::kRead, 10, 0, 0, 1000000000,
       "range outside the spectrum: channels 10 to 9, rows 0 to 999999999 asked, the spectrum "
       "has channels 10 to 109"},
      {Op::kRead, 105, 10, 0, 0,
       "range outside the spectrum: channels 105 to 114 asked, the spectrum has channels 10 to "
       "109"},
      {Op::kWrite, 0, 0, 0, 5,
       "range outside the spectrum: channels 0 to -1, rows 0 to 4 asked, the spectrum has "
       "channels 10 to 109"},
  };
  for (const auto& c : cases) {
    store::wire::Writer w;
    w.u8(static_cast<uint8_t>(c.op)).i32(0).i32(1).i32(c.first).i32(c.count).i32(c.first2).i32(
        c.count2);
    if (c.op == Op::kWrite) w.counts(nullptr, 0);
    EXPECT_EQ(agent.ask(w), std::make_pair(int32_t{store::kOutOfRange}, c.text));
  }
  EXPECT_TRUE(agent.memory->reads.empty());  // nothing reached the engine's counts
  EXPECT_TRUE(agent.memory->writes.empty());
}

TEST(AgentFrames, TheFuzzCorpusIsAnsweredFrameByFrame) {
  const fs::path corpus = fs::path(SPECTOOLS_SOURCE_DIR) / "storepg/fuzz/corpus";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    ++files;
    const std::string data = testsupport::read_file(entry.path());
    Agent agent;
    bool done = false;
    std::size_t at = 0, requests = 0;
    while (!done && at + 2 <= data.size()) {
      const std::size_t n = static_cast<unsigned char>(data[at]) |
                            static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
      at += 2;
      ASSERT_LE(n, data.size() - at) << entry.path();
      const std::string reply = agent.session.answer(data.substr(at, n), done);
      at += n;
      ++requests;
      ASSERT_GE(reply.size(), 8u) << entry.path();
      store::wire::Reader r(std::string_view(reply).substr(4));
      EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(reply[0]) |
                                         static_cast<unsigned char>(reply[1]) << 8 |
                                         static_cast<unsigned char>(reply[2]) << 16) ,
                reply.size() - 4)
          << entry.path();
    }
    EXPECT_GT(requests, 0u) << entry.path();
  }
  EXPECT_GE(files, 8);
}

}  // namespace
