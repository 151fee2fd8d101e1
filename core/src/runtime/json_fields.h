// Reading one field of a JSON record as the rules expect it: a field that is absent or of another
// type reads as empty, and the record is never changed by looking.
#pragma once

#include <string>
#include <vector>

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

// The strings of a JSON array, other elements skipped; empty for anything but an array.
inline std::vector<std::string> string_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The same, with a single string taken as a list of one.
inline std::vector<std::string> string_or_list(const nlohmann::json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  return string_list(value);
}

}  // namespace ivra
