#include "runtime/operations.h"

#include <cmath>
#include <memory>

namespace ivra {

namespace {

OperationTable& mutable_table() {
  static OperationTable table;
  return table;
}

std::string describe_index(size_t index) { return "argument " + std::to_string(index + 1); }

}  // namespace

const OperationTable& all_operations() { return mutable_table(); }

OperationRegistrar::OperationRegistrar(void (*register_fn)(OperationTable&)) { register_fn(mutable_table()); }

void OperationTable::add(const std::string& name, SyncHandler handler) {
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
  // The caller hears exactly once: a handler that throws after answering, or answers twice,
  // cannot answer again, and one that throws before answering reports an internal error.
  auto answered = std::make_shared<bool>(false);
  auto answer_once = std::make_shared<Completion>(std::move(done));
  Completion once = [answered, answer_once](Result<Json> result) {
    if (*answered) return;
    *answered = true;
    (*answer_once)(std::move(result));
  };
  try {
    found->second(services, params, once);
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

const Json& Args::at(size_t index) const {
  static const Json kNull;
  return index < size() ? params_[index] : kNull;
}

Result<std::string> Args::string(size_t index) const {
  const Json& value = at(index);
  if (!value.is_string()) return Status::InvalidArgument(describe_index(index) + " must be a string");
  return value.get<std::string>();
}

std::string Args::string_or(size_t index, const std::string& fallback) const {
  const Json& value = at(index);
  return value.is_string() ? value.get<std::string>() : fallback;
}

Result<std::vector<std::string>> Args::string_list(size_t index) const {
  const Json& value = at(index);
  if (!value.is_array()) return Status::InvalidArgument(describe_index(index) + " must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return Status::InvalidArgument(describe_index(index) + " must be a list of strings");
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
  return value.is_number() && std::isfinite(value.get<double>()) ? value.get<double>() : fallback;
}

bool Args::bool_or(size_t index, bool fallback) const {
  const Json& value = at(index);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

Json Args::object_or_empty(size_t index) const {
  const Json& value = at(index);
  return value.is_object() ? value : Json::object();
}

}  // namespace ivra
