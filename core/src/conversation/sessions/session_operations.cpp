// The structured sessions on the bridge: "conversation.<name>".
#include "conversation/sessions/cbt_session.h"
#include "conversation/sessions/structured_engine.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "runtime/json_fields.h"

namespace ivra::conversation::sessions {

// Each operation reads positional arguments through Args, with the second argument of string_or,
// number_or or bool_or used when a position gives no usable value. Results go back as Json, and an
// error Status from a session call goes back unchanged in place of a value.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("conversation.getStructuredReplyGuardReason", [](Services&, const Json& p) -> Result<Json> {
    return Json(getStructuredReplyGuardReason(Args(p).string_or(0, "")));
  });
  ops.add("conversation.isMeaningfulStructuredLine", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // The minimum length defaults to 8 UTF-16 units. The number is cast to size_t, so a fractional
    // value such as 12.7 is truncated to 12.
    return Json(isMeaningfulStructuredLine(args.string_or(0, ""), static_cast<size_t>(args.number_or(1, 8))));
  });
  ops.add("conversation.hasMeaningfulStructuredList", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // A list line needs only 6 units by default, fewer than the 8 a single line needs, and one
    // meaningful item is enough for the whole list.
    return Json(hasMeaningfulStructuredList(args.at(0), static_cast<size_t>(args.number_or(1, 6))));
  });
  ops.add("conversation.clampSequentialStructuredStage", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // The arguments are the current stage, the proposed stage, and the stage order read through
    // string_or_list. The result moves forward at most one stage.
    return Json(clampSequentialStructuredStage(args.string_or(0, ""), args.string_or(1, ""), string_or_list(args.at(2))));
  });
  ops.add("conversation.mergeStructuredTurnUpdates", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // Both arguments fall back to empty objects. With no base, the result holds just the update
    // fields whose values are meaningful.
    return mergeStructuredTurnUpdates(args.object_or_empty(0), args.object_or_empty(1));
  });
  ops.add("conversation.detectStructuredRiskFlags", [](Services& s, const Json& p) -> Result<Json> {
    // One call returns the raw flags, the status derived from them ("clear", "caution" or "pause")
    // and their localized labels.
    auto flags = detectStructuredRiskFlags(string_or_list(Args(p).at(0)));
    return Json{{"flags", flags},
                {"status", getStructuredRiskStatus(flags)},
                {"labels", formatStructuredRiskFlagLabels(s, flags)}};
  });
  ops.add("conversation.getIvraGuidedSessionBlueprints",
          [](Services& s, const Json&) -> Result<Json> { return getIvraGuidedSessionBlueprints(s); });
  ops.add("conversation.getIvraGuidedSessionBlueprint", [](Services& s, const Json& p) -> Result<Json> {
    return getIvraGuidedSessionBlueprint(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.openStructuredSession", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The thread id comes first and the topic key second. A failed opening returns its Status
    // rather than a view.
    auto view = openIvraStructuredSession(s, args.string_or(0, ""), args.string_or(1, ""));
    if (!view.ok()) return view.status();
    return view.value().to_json();
  });
  ops.add("conversation.toggleStructuredSessionCard", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The third argument is the collapsed flag, and it defaults to true. A call with only the two
    // ids therefore collapses the card and marks the choice as manual.
    auto prefs = toggleIvraStructuredSessionCard(s, args.string_or(0, ""), args.string_or(1, ""), args.bool_or(2, true));
    if (!prefs.ok()) return prefs.status();
    return prefs.value().to_json();
  });
  ops.add("conversation.getStructuredSessionCard", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto card = buildIvraStructuredSessionCard(s, args.string_or(0, ""), args.string_or(1, ""));
    // An unknown topic, unreadable progress or no stored progress all give null here, not an
    // error.
    return card ? card->to_json() : Json(nullptr);
  });
  ops.add("conversation.buildCbtSharedAnalysis", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The raw state is passed through normalizeCbtState before the shared analysis is built. A
    // missing argument reaches it as an empty object.
    return cbt::buildCbtSharedAnalysis(s, cbt::normalizeCbtState(s, args.object_or_empty(0)), args.string_or(1, ""));
  });
}

}  // namespace ivra::conversation::sessions
