// Refusing arguments of the wrong type. The `*_or` readers of Args raise ArgumentError for a
// present argument of another type, so that no operation takes a number for a text or a list
// for a record; the operation table answers it as invalid_argument with its message, and it
// never leaves the table.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ivra {

struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text field of a record given to an operation: "" when absent or null, the text when it is
// one, otherwise an ArgumentError "<field> must be text".
std::string text_field(const nlohmann::json& record, const char* field);

// A positional argument that must be text when present: "" when absent or null, otherwise an
// ArgumentError "<name> must be text".
std::string text_argument(const nlohmann::json& params, size_t index, const char* name);

}  // namespace ivra
