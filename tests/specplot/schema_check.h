// A validator for the subset of JSON Schema (2020-12) that the fit record's schema uses:
// type, const, enum, required, properties, patternProperties, additionalProperties,
// items, minItems, maxItems, minimum, maximum, oneOf and local $ref ("#/$defs/NAME").
// A keyword outside the subset is reported as an error, so the schema cannot silently
// outgrow the validator.
#pragma once

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace schemacheck {

using nlohmann::json;

class Validator {
 public:
  // The whole schema is kept so $ref lookups and the oneOf sub-validators resolve against the
  // root, not against the subschema being checked.
  explicit Validator(json schema) : root_(std::move(schema)) {}

  // Every violation, as "JSON pointer: what"; empty when the document is valid.
  std::vector<std::string> validate(const json& doc) {
    // Cleared so one Validator can check several documents; the list is returned by value.
    errors_.clear();
    check(doc, root_, "");
    return errors_;
  }

 private:
  static bool has_type(const json& v, const std::string& t) {
    if (t == "null") return v.is_null();
    if (t == "boolean") return v.is_boolean();
    // A float counts as an integer when it equals its truncation: 3.0 passes, 3.5 fails because it
    // truncates to 3.
    if (t == "integer")
      return v.is_number_integer() ||
             (v.is_number_float() &&
              v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())));
    if (t == "number") return v.is_number();
    if (t == "string") return v.is_string();
    if (t == "array") return v.is_array();
    if (t == "object") return v.is_object();
    // An unknown type name matches nothing, so it produces a type error.
    return false;
  }

  const json& resolve(const std::string& ref) {
    const std::string prefix = "#/$defs/";
    // Only local "#/$defs/NAME" references are accepted; any other form throws, and at() throws
    // for a name not under $defs.
    if (ref.rfind(prefix, 0) != 0) throw std::runtime_error("unsupported $ref " + ref);
    return root_.at("$defs").at(ref.substr(prefix.size()));
  }

  void fail(const std::string& path, const std::string& what) {
    // The document root, whose pointer is empty, is reported as "/".
    errors_.push_back((path.empty() ? "/" : path) + ": " + what);
  }

  void check(const json& v, const json& s, const std::string& path) {
    static const std::set<std::string> kKnown = {"$schema",
                                                 "$id",
                                                 "title",
                                                 "description",
                                                 "$defs",
                                                 "type",
                                                 "const",
                                                 "enum",
                                                 "required",
                                                 "properties",
                                                 "patternProperties",
                                                 "additionalProperties",
                                                 "items",
                                                 "minItems",
                                                 "maxItems",
                                                 "minimum",
                                                 "maximum",
                                                 "oneOf",
                                                 "$ref"};
    // An unknown keyword is reported, and checking goes on with the known ones.
    for (auto it = s.begin(); it != s.end(); ++it)
      if (!kKnown.count(it.key())) fail(path, "schema keyword " + it.key() + " is not supported");
    // The referenced schema is applied in addition to the keywords beside $ref, at the same path.
    if (s.contains("$ref")) check(v, resolve(s["$ref"].get<std::string>()), path);
    if (s.contains("type")) {
      bool ok = false;
      // type is either one name or an array of names, any one of which may match.
      if (s["type"].is_string()) ok = has_type(v, s["type"].get<std::string>());
      else
        for (const auto& t : s["type"]) ok = ok || has_type(v, t.get<std::string>());
      if (!ok) {
        fail(path, "type is not " + s["type"].dump());
        // A type mismatch ends the checks of this value, so it yields one error instead of one per
        // keyword.
        return;
      }
    }
    if (s.contains("const") && v != s["const"]) fail(path, "is not " + s["const"].dump());
    if (s.contains("enum")) {
      bool ok = false;
      for (const auto& e : s["enum"]) ok = ok || e == v;
      if (!ok) fail(path, v.dump() + " is not one of " + s["enum"].dump());
    }
    if (v.is_number()) {
      // Both bounds are inclusive: a value equal to minimum or maximum passes.
      if (s.contains("minimum") && v.get<double>() < s["minimum"].get<double>())
        fail(path, "below minimum");
      if (s.contains("maximum") && v.get<double>() > s["maximum"].get<double>())
        fail(path, "above maximum");
    }
    if (v.is_array()) {
      if (s.contains("minItems") && v.size() < s["minItems"].get<size_t>())
        fail(path, "too few items");
      if (s.contains("maxItems") && v.size() > s["maxItems"].get<size_t>())
        fail(path, "too many items");
      if (s.contains("items"))
        for (size_t i = 0; i < v.size(); ++i)
          check(v[i], s["items"], path + "/" + std::to_string(i));
    }
    if (v.is_object()) {
      if (s.contains("required"))
        for (const auto& k : s["required"])
          if (!v.contains(k.get<std::string>())) fail(path, "missing " + k.get<std::string>());
      // A key may be checked against both its named property and every pattern it matches;
      // additionalProperties applies only to keys matched by neither.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string sub = path + "/" + it.key();
        bool matched = false;
        if (s.contains("properties") && s["properties"].contains(it.key())) {
          matched = true;
          check(it.value(), s["properties"][it.key()], sub);
        }
        if (s.contains("patternProperties"))
          for (auto p = s["patternProperties"].begin(); p != s["patternProperties"].end(); ++p)
            if (std::regex_search(it.key(), std::regex(p.key()))) {
              matched = true;
              check(it.value(), p.value(), sub);
            }
        if (!matched && s.contains("additionalProperties")) {
          const json& a = s["additionalProperties"];
          // additionalProperties false rejects the key, true allows it, and a schema checks its
          // value.
          if (a.is_boolean()) {
            if (!a.get<bool>()) fail(sub, "is not allowed here");
          } else {
            check(it.value(), a, sub);
          }
        }
      }
    }
    if (s.contains("oneOf")) {
      int passed = 0;
      for (const auto& alt : s["oneOf"]) {
        // Each alternative runs in a fresh Validator over the same root, so its errors stay out of
        // this list; only whether it passed is kept.
        Validator sub(root_);
        sub.errors_.clear();
        sub.check(v, alt, path);
        if (sub.errors_.empty()) ++passed;
      }
      // Zero or several passing alternatives both fail; a value that fits two alternatives reports
      // "matches 2".
      if (passed != 1)
        fail(path,
             "matches " + std::to_string(passed) + " of the oneOf alternatives, not exactly 1");
    }
  }

  json root_;
  std::vector<std::string> errors_;
};

}  // namespace schemacheck
