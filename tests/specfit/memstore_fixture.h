// A fresh in-memory store holding one spectrum, for the tests of the energy conversion and
// the report, which read the calibration through the access layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "specfit/state.h"
#include "spectools/access.h"
#include "store/client.h"
#include "store/memory_backend.h"

namespace specfit::fixture {

// Connects to a fresh in-memory store holding spectrum `name` (channels 0..4095), with
// the calibration `cal` (nullptr: none) in units "keV", and sets specid.
inline void store_with(const std::string& name, const float* cal) {
  auto mem = std::make_unique<store::MemoryBackend>();
  store::MemoryBackend* m = mem.get();
  store::use_backend(std::move(mem));
  int32_t status = -1;
  store::sexpt(status);
  ASSERT_EQ(status, 0);
  store::Extent e;
  e.count = 4096;
  const store::Ident id = m->add(name, e, std::vector<int32_t>(4096, 0));
  chnmk1.specid(1) = id.n1;
  chnmk1.specid(2) = id.n2;
  if (cal != nullptr) {
    ASSERT_EQ(spectools::putcal(id.n1, id.n2, "", "keV", 4, cal), 0);
  }
}

}  // namespace specfit::fixture
