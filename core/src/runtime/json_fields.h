// Reading one field of a JSON record as the rules expect it: a field that is absent or of another
// type reads as empty, and the record is never changed by looking.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ivra {

// The string at `field` of a JSON object; "" when `object` is not an object, or the field is
// absent or not a string.
inline std::string str(const nlohmann::json& object, const char* field) {
  if (!object.is_object()) return "";
  auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}
inline std::string str(const nlohmann::json& object, const std::string& field) { return str(object, field.c_str()); }

}  // namespace ivra
