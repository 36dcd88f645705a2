// The checked access to the fields of a JSON record shared by the record readers: a field
// that is missing or of the wrong kind ends the reading with a message naming it as a
// JSON pointer ("/peaks/2/channel is missing").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace specplot::jsonfield {

// Thrown by the readers with the message for the user; caught where the reading started.
struct Failure {
  std::string message;
};

// obj[key], where obj (at `path`) must be an object holding it.
inline const nlohmann::json& member(const nlohmann::json& obj, const char* key,
                                    const std::string& path) {
  if (!obj.is_object()) throw Failure{(path.empty() ? "the record" : path) + " is not an object"};
  auto it = obj.find(key);
  if (it == obj.end()) throw Failure{path + "/" + key + " is missing"};
  return *it;
}

}  // namespace specplot::jsonfield
