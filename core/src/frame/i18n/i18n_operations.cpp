// frame.* operations of the text lookup and the language choice.
#include "frame/i18n/i18n.h"
#include "runtime/services.h"

namespace ivra {

namespace {

// Converts one option to the record the page receives; rank is not included, so callers rely on
// the order of the list instead.
Json option_json(const i18n::LanguageOption& option) {
  return Json{{"code", option.code}, {"label", option.label}, {"english", option.english}};
}

// Keeps the input order, which carries the current-first and rank ordering produced by
// getLanguagesSorted.
Json options_json(const std::vector<i18n::LanguageOption>& options) {
  Json list = Json::array();
  for (const auto& option : options) list.push_back(option_json(option));
  return list;
}

}  // namespace

// Each operation reads positional arguments through Args; only those whose first argument is
// required (frame.t, frame.getTranslationObject, frame.saveLanguage) return the argument's error
// status, while the rest fall back to defaults.
IVRA_REGISTER_OPERATIONS(ops) {
  // Goes through translate() rather than t(), so the page can pass {"returnObjects": true} as the
  // second argument and receive a whole list or record; a missing second argument becomes an empty
  // options object.
  ops.add("frame.t", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto key = args.string(0);
    if (!key.ok()) return key.status();
    return i18n::translate(services, key.value(), args.object_or_empty(1));
  });
  ops.add("frame.getTranslationObject", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto path = args.string(0);
    if (!path.ok()) return path.status();
    // With no second argument the fallback is null, which is what getTranslationObject returns
    // when neither the current table nor English has the path.
    return i18n::getTranslationObject(services, path.value(), args.has(1) ? args.at(1) : Json(nullptr));
  });
  ops.add("frame.getTranslationTable", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // An explicit code is normalised first, so "pt_BR" gives the "pt" table when that code is
    // supported and the English table otherwise; without an argument the current locale's table is
    // sent.
    std::string code = args.has(0) ? i18n::toSupportedLocale(args.string_or(0, "en")) : i18n::current_locale(services);
    return i18n::merged_table(code);
  });
  ops.add("frame.toSupportedLocale", [](Services&, const Json& params) -> Result<Json> {
    return Json(i18n::toSupportedLocale(Args(params).string_or(0, "")));
  });
  ops.add("frame.LANG_OPTIONS",
          [](Services&, const Json&) -> Result<Json> { return options_json(i18n::LANG_OPTIONS()); });
  ops.add("frame.getEnglishName", [](Services&, const Json& params) -> Result<Json> {
    return Json(i18n::getEnglishName(Args(params).string_or(0, "")));
  });
  ops.add("frame.getLanguagesSorted", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    return options_json(i18n::getLanguagesSorted(args.string_or(0, ""), args.string_or(1, "")));
  });
  ops.add("frame.getLocale",
          [](Services& services, const Json&) -> Result<Json> { return Json(i18n::current_locale(services)); });
  ops.add("frame.setLocale", [](Services& services, const Json& params) -> Result<Json> {
    // The changed/unchanged result of setLocale is dropped; the reply is the locale that is
    // current afterwards, so the caller can tell whether its code took effect.
    i18n::setLocale(services, Args(params).string_or(0, ""));
    return Json(i18n::current_locale(services));
  });
  ops.add("frame.saveLanguage", [](Services& services, const Json& params) -> Result<Json> {
    auto code = Args(params).string(0);
    if (!code.ok()) return code.status();
    i18n::saveLanguage(services, code.value());
    return Json(nullptr);
  });
  // One handler is registered under two operation names, so both return the stored code or null.
  auto saved = [](Services& services, const Json&) -> Result<Json> {
    auto value = i18n::getSavedLanguage(services);
    return value ? Json(*value) : Json(nullptr);
  };
  ops.add("frame.getSavedLanguage", saved);
  ops.add("frame.getLanguage", saved);
  ops.add("frame.setGPTForceUILanguage", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // A call without an argument passes true.
    i18n::setGPTForceUILanguage(services, args.has(0) ? args.at(0) : Json(true));
    return Json(nullptr);
  });
  ops.add("frame.getGPTForceUILanguage",
          [](Services& services, const Json&) -> Result<Json> { return Json(i18n::getGPTForceUILanguage(services)); });
  ops.add("frame.resolveGPTLanguage", [](Services& services, const Json& params) -> Result<Json> {
    return Json(i18n::resolveGPTLanguage(services, Args(params).string_or(0, "")));
  });
  ops.add("frame.getDeviceLanguages",
          [](Services&, const Json&) -> Result<Json> { return Json(i18n::getDeviceLanguages()); });
  // () -> {selected, device: {code, supported, label}}: the language screen's opening step.
  ops.add("frame.openLanguageScreen", [](Services& services, const Json&) -> Result<Json> {
    i18n::DeviceLanguage device = i18n::device_language(services, i18n::getDeviceLanguages());
    std::string selected = i18n::open_language_screen(services, device);
    // An empty selection, meaning neither a stored code nor a supported device code applied, is
    // sent as null.
    return Json{{"selected", selected.empty() ? Json(nullptr) : Json(selected)},
                {"device", {{"code", device.code}, {"supported", device.supported}, {"label", device.label}}}};
  });
}

}  // namespace ivra
