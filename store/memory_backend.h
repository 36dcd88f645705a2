// An in-memory store engine for unit tests: no file, and every transfer of counts is
// recorded so that a test can check how many sread and swrite calls a routine makes and
// how large they are.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/backend.h"

namespace store {

class MemoryBackend : public Backend {
 public:
  // One transfer of counts as the engine received it.
  struct Transfer {
    uint32_t serial;
    int32_t first, count, first2, count2;
    std::vector<int32_t> values;  // what was read or written
  };

  struct Spectrum {
    std::string name, title, label, calibration;
    std::map<int32_t, std::string> numbered;
    Extent extent;
    int32_t min = 0, max = 0;
    std::vector<int32_t> counts;
    Acquisition acquisition;
    WidthCalibration width;
  };

  int32_t connect() override;
  void disconnect() override {}
  void release() override { ++releases; }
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

  // Test helpers: add a spectrum with the given counts (length count x max(count2, 1)).
  Ident add(const std::string& name, Extent e, std::vector<int32_t> counts);
  Spectrum* get(Ident id);

  std::vector<Transfer> reads;   // every read, in order
  std::vector<Transfer> writes;  // every write, in order
  int releases = 0;              // release() calls
  bool refuse_connect = false;   // connect fails with kNoStore

 private:
  std::map<uint32_t, Spectrum> spectra_;
  std::map<std::string, std::string, std::less<>> curves_;  // efficiency curves by name
  uint32_t next_serial_ = 1;
};

}  // namespace store
