/*
 * Holds the one process-wide operation table, which static registrars fill and the core dispatches
 * through, and the argument readers that handlers use. invoke checks the name, the array shape and
 * the text caps before a handler runs, then wraps the completion so that it fires once whatever
 * the handler does. The Result readers report a wrong type as a status, while the *_or readers and
 * the text helpers throw ArgumentError, which invoke turns into invalid_argument.
 */
#include "runtime/operations.h"

#include "runtime/argument_error.h"
#include "runtime/text_limits.h"

#include <cmath>
#include <memory>

namespace ivra {

namespace {

// A function-local static is built on first use, so registrars in any translation unit can add to
// it during static initialization whatever their order.
OperationTable& mutable_table() {
  static OperationTable table;
  return table;
}

// Positions are shown counting from one: index 0 reads as "argument 1".
std::string describe_index(size_t index) { return "argument " + std::to_string(index + 1); }

// An index past the end reads as the shared null from at, so a missing argument and an explicit
// null both count as absent.
bool absent(const Json& value) { return value.is_null(); }

}  // namespace

const OperationTable& all_operations() { return mutable_table(); }

OperationRegistrar::OperationRegistrar(void (*register_fn)(OperationTable&)) { register_fn(mutable_table()); }

void OperationTable::add(const std::string& name, SyncHandler handler) {
  // A synchronous handler is wrapped into the asynchronous form, so every entry answers through a
  // completion; adding a name again replaces its earlier handler.
  handlers_[name] = [handler = std::move(handler)](Services& services, const Json& params, Completion done) {
    done(handler(services, params));
  };
}

void OperationTable::add_async(const std::string& name, AsyncHandler handler) { handlers_[name] = std::move(handler); }

void OperationTable::invoke(Services& services, const std::string& name, const Json& params, Completion done) const {
  auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    done(Status::NotFound("no operation named " + name));
    return;
  }
  if (!params.is_array()) {
    done(Status::InvalidArgument("params of " + name + " must be a JSON array"));
    return;
  }
  // A text over its cap is refused before the operation sees it, so nothing is stored cut.
  if (Status too_long = check_operation_texts(name, params); !too_long.ok()) {
    done(too_long);
    return;
  }
  // The caller hears exactly once: a handler that throws after answering, or answers twice,
  // cannot answer again, and one that throws before answering reports an internal error.
  auto answered = std::make_shared<bool>(false);
  auto answer_once = std::make_shared<Completion>(std::move(done));
  // Every copy of once shares the flag and the stored completion, so a handler that keeps a copy
  // to answer later still answers only once across all copies.
  Completion once = [answered, answer_once](Result<Json> result) {
    if (*answered) return;
    *answered = true;
    (*answer_once)(std::move(result));
  };
  try {
    found->second(services, params, once);
  } catch (const ArgumentError& error) {
    once(Status::InvalidArgument(error.what()));
  } catch (const std::exception& error) {
    // A fault inside one operation must not take the core down with it.
    once(Status::Internal(name + " failed: " + error.what()));
  } catch (...) {
    once(Status::Internal(name + " failed"));
  }
}

std::vector<std::string> OperationTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& entry : handlers_) out.push_back(entry.first);
  return out;
}

std::string text_field(const Json& record, const char* field) {
  if (!record.is_object()) return "";
  auto found = record.find(field);
  if (found == record.end() || found->is_null()) return "";
  if (!found->is_string()) throw ArgumentError(std::string(field) + " must be text");
  return found->get<std::string>();
}

std::string text_argument(const Json& params, size_t index, const char* name) {
  // A params value that is not an array, an index past the end and a null all read as empty.
  if (!params.is_array() || index >= params.size() || params[index].is_null()) return "";
  if (!params[index].is_string()) throw ArgumentError(std::string(name) + " must be text");
  return params[index].get<std::string>();
}

const Json& Args::at(size_t index) const {
  static const Json kNull;
  // The static null lets a missing index still return a reference.
  return index < size() ? params_[index] : kNull;
}

// Unlike string_or, a missing or null argument is an error here, returned as a status instead of
// thrown.
Result<std::string> Args::string(size_t index) const {
  const Json& value = at(index);
  if (!value.is_string()) return Status::InvalidArgument(describe_index(index) + " must be text");
  return value.get<std::string>();
}

std::string Args::string_or(size_t index, const std::string& fallback) const {
  const Json& value = at(index);
  if (absent(value)) return fallback;
  if (!value.is_string()) throw ArgumentError(describe_index(index) + " must be text");
  return value.get<std::string>();
}

// One element that is not text fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> Args::string_list(size_t index) const {
  const Json& value = at(index);
  if (!value.is_array()) return Status::InvalidArgument(describe_index(index) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return Status::InvalidArgument(describe_index(index) + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<double> Args::number(size_t index) const {
  const Json& value = at(index);
  if (!value.is_number()) return Status::InvalidArgument(describe_index(index) + " must be a number");
  return value.get<double>();
}

double Args::number_or(size_t index, double fallback) const {
  const Json& value = at(index);
  if (absent(value)) return fallback;
  if (!value.is_number()) throw ArgumentError(describe_index(index) + " must be a number");
  // A non-finite number reads as the fallback, the same as an absent argument.
  return std::isfinite(value.get<double>()) ? value.get<double>() : fallback;
}

bool Args::bool_or(size_t index, bool fallback) const {
  const Json& value = at(index);
  if (absent(value)) return fallback;
  if (!value.is_boolean()) throw ArgumentError(describe_index(index) + " must be true or false");
  return value.get<bool>();
}

// An absent argument gives an empty record, and a present record is returned as a copy.
Json Args::object_or_empty(size_t index) const {
  const Json& value = at(index);
  if (absent(value)) return Json::object();
  if (!value.is_object()) throw ArgumentError(describe_index(index) + " must be a record");
  return value;
}

}  // namespace ivra
