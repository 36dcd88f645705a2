// The engine of a server store for programs linked without the server's client library:
// it starts the store agent (specstore-pg, installed beside the programs) on first use and
// hands every operation to it over a pair of pipes (store/wire.h). The agent holds the
// connection, and its transactions, for as long as the program runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "store/backend.h"
#include "store/engines.h"  // is_server_store

namespace store {

class AgentBackend : public Backend {
 public:
  // agent: the agent program; empty for specstore-pg beside the running program.
  explicit AgentBackend(std::string conninfo, std::string agent = {})
      : conninfo_(std::move(conninfo)), agent_(std::move(agent)) {}
  ~AgentBackend() override;
  AgentBackend(const AgentBackend&) = delete;
  AgentBackend& operator=(const AgentBackend&) = delete;

  int32_t connect() override;
  void disconnect() override;
  void release() override;
  int32_t find(std::string_view name, Ident& id) override;
  int32_t rename(Ident id, std::string_view name) override;
  int32_t extent(Ident id, Extent& e) override;
  int32_t extremes(Ident id, int32_t& min, int32_t& max) override;
  int32_t set_extremes(Ident id, int32_t min, int32_t max) override;
  int32_t read(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
               int32_t* out) override;
  int32_t write(Ident id, int32_t first, int32_t count, int32_t first2, int32_t count2,
                const int32_t* in) override;
  int32_t define(const Extent& e, std::string_view name, Ident& id) override;
  int32_t get_text(Ident id, TextField field, int32_t number, std::string& out) override;
  int32_t set_text(Ident id, TextField field, int32_t number, std::string_view text) override;
  int32_t get_acquisition(Ident id, Acquisition& out) override;
  int32_t set_acquisition(Ident id, const Acquisition& in) override;
  int32_t get_width(Ident id, WidthCalibration& out) override;
  int32_t set_width(Ident id, const WidthCalibration& in) override;
  int32_t get_curve(std::string_view name, EfficiencyCurve& out) override;
  int32_t put_curve(const EfficiencyCurve& in, bool replace) override;
  int32_t curve_names(std::vector<std::string>& names) override;
  int32_t remove_curve(std::string_view name) override;

 private:
  int32_t start();
  void stop();
  // Sends a request and receives its reply; the reply's fields after the status are left
  // in reply_. Returns the status (a failure text recorded through fail()).
  int32_t call(const std::string& framed);

  std::string conninfo_;
  std::string agent_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string reply_;
  size_t reply_pos_ = 0;
};

}  // namespace store
