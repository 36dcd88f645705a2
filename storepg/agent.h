// The store agent's answers: one request of a program (store/wire.h) in, one framed reply
// out, against an engine made on the program's connect request. Apart from the pipe, so
// that a fuzz target and the tests can drive it with any engine (the in-memory one needs
// no server).
//
// Everything in a request is outside input: lengths, texts and ranges are checked before
// they reach the engine; a read or write outside the spectrum's extent (or of rows of a
// one-dimensional spectrum) is refused as channels that do not exist before any transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/backend.h"

namespace store::agent {

// Makes the engine for a connection text (the program's SPECSTORE).
using Factory = std::function<std::unique_ptr<Backend>(const std::string& conninfo)>;

class Session {
 public:
  explicit Session(Factory make) : make_(std::move(make)) {}

  // The framed reply to one request (its body, without the length). done becomes true
  // after a disconnect request: the agent then ends.
  std::string answer(const std::string& body, bool& done);

 private:
  Factory make_;
  std::unique_ptr<Backend> db_;
  std::vector<int32_t> buf_;
};

}  // namespace store::agent
