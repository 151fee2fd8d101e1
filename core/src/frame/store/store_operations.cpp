// The key-value store on the bridge: store.getItem, store.setItem, ... with the store's own
// failure semantics (a failed write rejects; a batch with one failing element rejects).
#include "frame/store/kv_store.h"
#include "runtime/services.h"

namespace ivra {

namespace {

// Every element must be exactly [string, string]. The first bad pair rejects the whole list before
// the store is called, so nothing is written. For example, [["a","1"],["b",2]] fails at its second
// pair.
Result<std::vector<KeyValue>> pairs_arg(const Json& params, size_t index) {
  const Json& list = Args(params).at(index);
  if (!list.is_array()) return Status::InvalidArgument("argument 1 must be a list of [key, value] pairs");
  std::vector<KeyValue> pairs;
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return Status::InvalidArgument("every pair must be [key, value] with two strings");
    }
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return pairs;
}

// A failed write answers its error; a successful one answers JSON null.
Result<Json> done_or(const Status& status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("store.getItem", [](Services& services, const Json& params) -> Result<Json> {
    auto key = Args(params).string(0);
    if (!key.ok()) return key.status();
    auto value = services.store().getItem(key.value());
    if (!value.ok()) return value.status();
    // Only an absent key answers null; a stored empty string still answers "".
    return value.value() ? Json(*value.value()) : Json(nullptr);
  });
  ops.add("store.setItem", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto key = args.string(0);
    auto value = args.string(1);
    if (!key.ok()) return key.status();
    // Both arguments are read before either is checked, so when both are bad the key's error is
    // the one reported.
    if (!value.ok()) return value.status();
    return done_or(services.store().setItem(key.value(), value.value()));
  });
  ops.add("store.removeItem", [](Services& services, const Json& params) -> Result<Json> {
    auto key = Args(params).string(0);
    if (!key.ok()) return key.status();
    return done_or(services.store().removeItem(key.value()));
  });
  ops.add("store.mergeItem", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto key = args.string(0);
    auto value = args.string(1);
    if (!key.ok()) return key.status();
    if (!value.ok()) return value.status();
    // The value stays text here; mergeItem decides whether it merges into a stored JSON object or
    // is stored as it is.
    return done_or(services.store().mergeItem(key.value(), value.value()));
  });
  ops.add("store.getAllKeys", [](Services& services, const Json&) -> Result<Json> {
    auto keys = services.store().getAllKeys();
    if (!keys.ok()) return keys.status();
    return Json(keys.value());
  });
  ops.add("store.multiGet", [](Services& services, const Json& params) -> Result<Json> {
    auto keys = Args(params).string_list(0);
    if (!keys.ok()) return keys.status();
    auto pairs = services.store().multiGet(keys.value());
    if (!pairs.ok()) return pairs.status();
    Json out = Json::array();
    // Each result becomes a [key, value-or-null] array, in the order multiGet returns.
    for (const auto& [key, value] : pairs.value()) out.push_back({key, value ? Json(*value) : Json(nullptr)});
    return out;
  });
  ops.add("store.multiSet", [](Services& services, const Json& params) -> Result<Json> {
    auto pairs = pairs_arg(params, 0);
    if (!pairs.ok()) return pairs.status();
    // Pairs reach the store only after all of them parsed; the store then applies the batch all or
    // nothing.
    return done_or(services.store().multiSet(pairs.value()));
  });
  ops.add("store.multiRemove", [](Services& services, const Json& params) -> Result<Json> {
    auto keys = Args(params).string_list(0);
    if (!keys.ok()) return keys.status();
    return done_or(services.store().multiRemove(keys.value()));
  });
  ops.add("store.multiMerge", [](Services& services, const Json& params) -> Result<Json> {
    auto pairs = pairs_arg(params, 0);
    if (!pairs.ok()) return pairs.status();
    return done_or(services.store().multiMerge(pairs.value()));
  });
  ops.add("store.clear", [](Services& services, const Json&) -> Result<Json> {
    // The parameters are ignored.
    return done_or(services.store().clear());
  });
}

}  // namespace ivra
