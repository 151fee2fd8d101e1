// The table of named operations that the page (through the bridge) and `ivra call` reach.
// Every subsystem registers its operations once, under "<area>.<operation>", with
// IVRA_REGISTER_OPERATIONS in one of its own source files; params are a JSON array of the
// operation's arguments in order, the result is the operation's value as JSON.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {

using Json = nlohmann::json;
class Services;

using Completion = std::function<void(Result<Json>)>;
using SyncHandler = std::function<Result<Json>(Services&, const Json& params)>;
// An asynchronous handler calls `done` exactly once, on the core thread, possibly later.
using AsyncHandler = std::function<void(Services&, const Json& params, Completion done)>;

class OperationTable {
 public:
  void add(const std::string& name, SyncHandler handler);
  void add_async(const std::string& name, AsyncHandler handler);

  // Runs `name` and reports to `done`; an unknown name or bad params report an error.
  void invoke(Services& services, const std::string& name, const Json& params, Completion done) const;
  bool contains(const std::string& name) const { return handlers_.count(name) > 0; }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, AsyncHandler> handlers_;
};

// Every operation of the linked subsystems.
const OperationTable& all_operations();

struct OperationRegistrar {
  explicit OperationRegistrar(void (*register_fn)(OperationTable&));
};

// Reads one argument of an operation's params array with a clear error for the caller.
class Args {
 public:
  explicit Args(const Json& params) : params_(params) {}

  size_t size() const { return params_.is_array() ? params_.size() : 0; }
  bool has(size_t index) const { return index < size() && !params_[index].is_null(); }
  const Json& at(size_t index) const;

  Result<std::string> string(size_t index) const;
  std::string string_or(size_t index, const std::string& fallback) const;
  Result<std::vector<std::string>> string_list(size_t index) const;
  Result<double> number(size_t index) const;
  double number_or(size_t index, double fallback) const;
  bool bool_or(size_t index, bool fallback) const;
  // The argument, or an empty object when absent.
  Json object_or_empty(size_t index) const;

 private:
  const Json& params_;
};

}  // namespace ivra

#define IVRA_CONCAT_INNER(a, b) a##b
#define IVRA_CONCAT(a, b) IVRA_CONCAT_INNER(a, b)
// Defines a function body that registers operations: IVRA_REGISTER_OPERATIONS(table) { table.add(...); }
#define IVRA_REGISTER_OPERATIONS(table)                                                          \
  static void IVRA_CONCAT(ivra_register_, __LINE__)(::ivra::OperationTable&);                    \
  static ::ivra::OperationRegistrar IVRA_CONCAT(ivra_registrar_, __LINE__)(                      \
      IVRA_CONCAT(ivra_register_, __LINE__));                                                    \
  static void IVRA_CONCAT(ivra_register_, __LINE__)(::ivra::OperationTable & table)
