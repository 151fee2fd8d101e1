// The bridge operations of guided programs: "programs.<name>".
#include "programs/program_catalogue.h"
#include "programs/program_evidence.h"
#include "programs/program_progress.h"
#include "programs/program_safety.h"
#include "programs/program_store.h"
#include "programs/program_turns.h"
#include "programs/program_views.h"
#include "runtime/operations.h"
#include "runtime/services.h"

namespace ivra::programs {

namespace {

// An optional string argument: absent or null gives "", another type is refused.
Result<std::string> optional_string(const Args& args, size_t index) {
  // Absence maps to the empty string, so an explicit "" and a missing argument cannot be told
  // apart. Below, that empty value means the step getIvraProgramStep picks for the program alone.
  if (!args.has(index)) return std::string();
  return args.string(index);
}

// Only a JSON object passes. An array, string, number or null is refused with the caller's label
// in front; for example, what = "turn" gives "turn must be an object".
Result<Json> required_object(const Args& args, size_t index, const char* what) {
  if (!args.at(index).is_object()) return Status::InvalidArgument(std::string(what) + " must be an object");
  return args.at(index);
}

// A non-string id fails with the status args.string reports. A string that names no program comes
// back from getIvraProgram as null and becomes NotFound, so operations using this helper never
// work on a null program.
Result<Json> program_arg(Services& services, const Args& args, size_t index) {
  auto id = args.string(index);
  if (!id.ok()) return id.status();
  Json program = getIvraProgram(services, id.value());
  if (program.is_null()) return Status::NotFound("No program with the id " + id.value() + ".");
  return program;
}

// An empty or absent id selects the program's default step. A non-empty id must match a step of
// this program, or NotFound names the id asked for.
Result<Json> step_arg(const Json& program, const Args& args, size_t index) {
  auto id = optional_string(args, index);
  if (!id.ok()) return id.status();
  Json step = id.value().empty() ? getIvraProgramStep(program) : findIvraProgramStep(program, id.value());
  if (step.is_null()) return Status::NotFound("No step " + id.value() + " in this program.");
  return step;
}

Completion as_completion(Completion done) { return done; }

// Runs the body only when the first argument is a string. Otherwise done gets the failure and run
// is never called, so each async operation built on this completes exactly once on either path.
void with_id(const Json& p, Completion done, const std::function<void(const std::string&)>& run) {
  Args args(p);
  auto id = args.string(0);
  if (!id.ok()) {
    done(id.status());
    return;
  }
  run(id.value());
}

}  // namespace

// Synchronous handlers return a Result. Async handlers must call done once, either directly on a
// bad argument or from the store callback. The Services they capture by reference must outlive
// those callbacks.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("programs.listIvraPrograms", [](Services& s, const Json&) -> Result<Json> { return listIvraPrograms(s); });
  // Unlike program_arg, this handler does not treat an unknown id as an error: whatever
  // getIvraProgram returns, null included, goes back to the caller.
  ops.add("programs.getIvraProgram", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    return getIvraProgram(s, id.value());
  });
  ops.add("programs.getIvraProgramStep", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) return program.status();
    auto stepId = optional_string(args, 1);
    if (!stepId.ok()) return stepId.status();
    return getIvraProgramStep(program.value(), stepId.value());
  });
  // [programId, stepId, text] -> whether the text counts for each requirement of the step.
  ops.add("programs.isIvraProgramTextArtifactValid", [](Services& s, const Json& p) -> Result<Json> {
    // A step without evidenceRequirements gives an empty object, and requirements sharing a key
    // leave only the later verdict. The text is always judged as a whole answer, because listItem
    // keeps its default of false.
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) return program.status();
    auto step = step_arg(program.value(), args, 1);
    if (!step.ok()) return step.status();
    auto text = args.string(2);
    if (!text.ok()) return text.status();
    Json out = Json::object();
    for (const auto& requirement : step.value().value("evidenceRequirements", Json::array())) {
      out[str(requirement, "key")] = isIvraProgramTextArtifactValid(step.value(), requirement, text.value());
    }
    return out;
  });
  // Missing evidence is derived from the sanitised artifacts, not the raw ones. A value that
  // sanitising drops is therefore reported as missing even though the caller sent it.
  ops.add("programs.sanitizeIvraProgramArtifacts", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) return program.status();
    auto step = step_arg(program.value(), args, 1);
    if (!step.ok()) return step.status();
    auto raw = required_object(args, 2, "artifacts");
    if (!raw.ok()) return raw.status();
    Json artifacts = sanitizeIvraProgramArtifacts(step.value(), raw.value());
    Json missing = Json::array();
    for (const auto& label : deriveIvraProgramMissingEvidence(step.value(), artifacts)) missing.push_back(label);
    return Json{{"artifacts", artifacts}, {"missingEvidence", missing}};
  });
  // [programId, stepId, messages, latest]
  ops.add("programs.inferIvraProgramFallbackArtifacts", [](Services& s, const Json& p) -> Result<Json> {
    // The messages argument is checked before latest is read, so a call with both wrong reports
    // the messages error. If latest is left out, inference receives an empty string.
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) return program.status();
    auto step = step_arg(program.value(), args, 1);
    if (!step.ok()) return step.status();
    if (!args.at(2).is_array()) return Status::InvalidArgument("messages must be a list");
    auto latest = optional_string(args, 3);
    if (!latest.ok()) return latest.status();
    return inferIvraProgramFallbackArtifacts(program.value(), step.value(), args.at(2), latest.value());
  });
  ops.add_async("programs.loadIvraProgramProgressMap",
                [](Services& s, const Json&, Completion done) { loadIvraProgramProgressMap(s, [done](Json map) { done(map); }); });
  ops.add_async("programs.getIvraProgramProgress", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { getIvraProgramProgress(s, id, [done](Json progress) { done(progress); }); });
  });
  // Both arguments are read before anything is reported, and a bad program id is reported ahead of
  // a bad step id. Progress is loaded by the program's own id field. The program and the step id
  // are captured by value because the callback may run after this handler returns.
  ops.add_async("programs.canCompleteIvraProgramStep", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto program = program_arg(s, args, 0);
    auto stepId = optional_string(args, 1);
    if (!program.ok() || !stepId.ok()) {
      done(!program.ok() ? program.status() : stepId.status());
      return;
    }
    getIvraProgramProgress(s, str(program.value(), "id"), [&s, program = program.value(), stepId = stepId.value(), done](Json progress) {
      done(canCompleteIvraProgramStep(s, program, progress, stepId));
    });
  });
  // An unknown program id ends the call before any progress is read. Otherwise the recap is built
  // from the catalogue program and its stored progress.
  ops.add_async("programs.buildIvraProgramRecap", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) {
      done(program.status());
      return;
    }
    getIvraProgramProgress(s, str(program.value(), "id"), [&s, program = program.value(), done](Json progress) {
      done(buildIvraProgramRecap(s, program, progress));
    });
  });
  // The step id is checked before the program id, so a call with both wrong reports the step id.
  // done passes straight through to startIvraProgramStep.
  ops.add_async("programs.startIvraProgramStep", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto stepId = optional_string(args, 1);
    if (!stepId.ok()) {
      done(stepId.status());
      return;
    }
    with_id(p, done, [&s, stepId = stepId.value(), done](const std::string& id) { startIvraProgramStep(s, id, stepId, done); });
  });
  // Unlike starting or completing a step, recording a turn needs an explicit step id string. A bad
  // step id is reported ahead of a bad turn.
  ops.add_async("programs.recordIvraProgramStepTurn", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto stepId = args.string(1);
    auto turn = required_object(args, 2, "turn");
    if (!stepId.ok() || !turn.ok()) {
      done(!stepId.ok() ? stepId.status() : turn.status());
      return;
    }
    with_id(p, done, [&s, stepId = stepId.value(), turn = turn.value(), done](const std::string& id) {
      recordIvraProgramStepTurn(s, id, stepId, turn, done);
    });
  });
  ops.add_async("programs.pauseIvraProgram", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { pauseIvraProgram(s, id, done); });
  });
  ops.add_async("programs.completeIvraProgramStep", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto stepId = optional_string(args, 1);
    if (!stepId.ok()) {
      done(stepId.status());
      return;
    }
    with_id(p, done, [&s, stepId = stepId.value(), done](const std::string& id) { completeIvraProgramStep(s, id, stepId, done); });
  });
  ops.add_async("programs.resetIvraProgram", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { resetIvraProgram(s, id, done); });
  });

  ops.add_async("programs.saveIvraProgramThreadContext", [](Services& s, const Json& p, Completion done) {
    auto binding = required_object(Args(p), 0, "binding");
    if (!binding.ok()) {
      done(binding.status());
      return;
    }
    saveIvraProgramThreadContext(s, binding.value(), done);
  });
  ops.add_async("programs.loadIvraProgramThreadContext", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { loadIvraProgramThreadContext(s, id, [done](Json b) { done(b); }); });
  });
  ops.add_async("programs.clearIvraProgramThreadContext", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { clearIvraProgramThreadContext(s, id, done); });
  });

  // The chat screen: [threadId, route] / [threadId].
  ops.add_async("programs.bindIvraProgramThread", [](Services& s, const Json& p, Completion done) {
    // The route is read before the thread id is checked and is captured by value. The one-argument
    // form binds with whatever object_or_empty gives for the missing index.
    Json route = Args(p).object_or_empty(1);
    with_id(p, done, [&s, route, done](const std::string& id) { bindIvraProgramThread(s, id, route, done); });
  });
  // These chat-screen operations take only the thread id and pass done through.
  ops.add_async("programs.loadIvraProgramThreadView", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { loadIvraProgramThreadView(s, id, done); });
  });
  ops.add_async("programs.beginIvraProgramStepInChat", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { beginIvraProgramStepInChat(s, id, done); });
  });
  ops.add_async("programs.completeIvraProgramStepInChat", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { completeIvraProgramStepInChat(s, id, done); });
  });
  ops.add_async("programs.pauseIvraProgramInChat", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { pauseIvraProgramInChat(s, id, done); });
  });
  ops.add_async("programs.restartIvraProgramInChat", [](Services& s, const Json& p, Completion done) {
    with_id(p, done, [&s, done](const std::string& id) { restartIvraProgramInChat(s, id, done); });
  });

  ops.add_async("programs.buildIvraProgramHomeCard",
                [](Services& s, const Json&, Completion done) { buildIvraProgramHomeCard(s, [done](Json card) { done(card); }); });
  // The sheet follows the recap pattern: the program must exist, and the sheet is built only after
  // its stored progress arrives.
  ops.add_async("programs.loadIvraProgramSheet", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto program = program_arg(s, args, 0);
    if (!program.ok()) {
      done(program.status());
      return;
    }
    getIvraProgramProgress(s, str(program.value(), "id"), [&s, program = program.value(), done](Json progress) {
      done(buildIvraProgramSheet(s, program, progress));
    });
  });
  (void)as_completion;
}

}  // namespace ivra::programs
