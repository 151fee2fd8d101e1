// The risk detector on the bridge: the program side as "programs.<name>", the conversation side
// as "conversation.<name>".
#include "frame/i18n/i18n.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "safety/risk_detector.h"

namespace ivra::safety {

namespace {

// A text argument: absent or null reads as "", anything else but a string is refused.
Result<std::string> text_argument(const Args& args, size_t index) {
  if (!args.has(index)) return std::string();
  return args.string(index);
}

// A flag list argument: absent or null reads as none; a string or a list is taken as given.
Result<Json> flags_argument(const Args& args, size_t index) {
  if (!args.has(index)) return Json::array();
  const Json& value = args.at(index);
  if (!value.is_array() && !value.is_string()) {
    return Status::InvalidArgument("argument " + std::to_string(index + 1) + " must be a list of flags");
  }
  return value;
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("programs.normalizeIvraProgramSafetyStatus", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    auto fallback = args.has(1) ? args.string(1) : Result<std::string>(std::string("clear"));
    if (!fallback.ok()) return fallback.status();
    return Json(normalizeIvraProgramSafetyStatus(args.at(0), fallback.value()));
  });
  ops.add("programs.normalizeIvraProgramSafetyRiskFlags", [](Services&, const Json& p) -> Result<Json> {
    return Json(normalizeIvraProgramSafetyRiskFlags(Args(p).at(0)));
  });
  ops.add("programs.detectIvraProgramSafetyRiskFlags", [](Services&, const Json& p) -> Result<Json> {
    auto text = text_argument(Args(p), 0);
    if (!text.ok()) return text.status();
    return Json(detectIvraProgramSafetyRiskFlags(text.value()));
  });
  ops.add("programs.resolveIvraProgramSafetyStatus", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    auto flags = flags_argument(args, 0);
    if (!flags.ok()) return flags.status();
    return Json(resolveIvraProgramSafetyStatus(normalizeIvraProgramSafetyRiskFlags(flags.value()), args.at(1)));
  });
  ops.add("programs.assessIvraProgramSafety", [](Services& services, const Json& p) -> Result<Json> {
    Args args(p);
    auto text = text_argument(args, 2);
    if (!text.ok()) return text.status();
    auto flags = flags_argument(args, 3);
    if (!flags.ok()) return flags.status();
    return assessIvraProgramSafety(args.at(0), args.at(1), text.value(), flags.value(), args.at(4),
                                   i18n::current_locale(services))
        .to_json();
  });
  ops.add("conversation.assessIvraConversationRisk", [](Services&, const Json& p) -> Result<Json> {
    auto text = text_argument(Args(p), 0);
    if (!text.ok()) return text.status();
    return assessIvraConversationRisk(text.value()).to_json();
  });
  // The crisis chips in English and in the current language: tapping one opens the crisis panel.
  ops.add("conversation.getIvraCrisisChips", [](Services& services, const Json&) -> Result<Json> {
    Json chips = Json::array();
    for (const auto& chip : crisisChipTexts()) chips.push_back(chip);
    Json own = i18n::translate(services, "ivra.safety.chips", {{"returnObjects", true}});
    if (own.is_array() && own.size() >= 2) {
      // The free chat's first two chips reach help; the third ("I'm safe right now") is a reply.
      for (size_t index = 0; index < 2; ++index) {
        if (own[index].is_string() && !isIvraCrisisChip(own[index].get<std::string>())) chips.push_back(own[index]);
      }
    }
    return chips;
  });
}

}  // namespace ivra::safety
