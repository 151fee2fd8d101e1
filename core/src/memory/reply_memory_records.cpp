/*
 * Reads and writes the records that memory exchanges with the reply pipeline. Each from_json
 * starts from a record holding its defaults and runs a Reader over the JSON. Absent or null fields
 * keep those defaults, and the first field of the wrong type becomes the InvalidArgument status
 * returned in place of the record. After a fault is kept, find yields nothing, so the reads that
 * follow do nothing and only the first fault is reported. ReplyMemoryContext also parses a nested
 * MemoryPreview, each recall candidate and its analytics counts with their own Readers, and every
 * to_json writes the same field names back.
 */
#include "memory/reply_memory_records.h"

#include <cmath>

namespace ivra::memory {

namespace {

// Reads the fields of one record, keeping the first type fault it meets.
class Reader {
 public:
  // A null value counts as an empty record: find then returns nullptr for every field, so every
  // default stands. Any other value that is not an object is refused here, before any field is
  // read.
  Reader(const Json& value, const char* record) : value_(value), record_(record) {
    if (!value.is_object() && !value.is_null()) fault_ = Status::InvalidArgument(std::string(record) + " must be a record");
  }

  // On a wrong type `out` is left as it was and only the fault is kept.
  void text(const char* field, std::string& out) {
    if (const Json* v = find(field)) {
      if (v->is_string()) out = v->get<std::string>();
      else refuse(field, "text");
    }
  }
  // `out` is cleared only once the field is known to be an array. A non-text element part way
  // through leaves `out` partly filled, but the fault makes from_json drop the whole record.
  void texts(const char* field, std::vector<std::string>& out) {
    const Json* v = find(field);
    if (!v) return;
    if (!v->is_array()) return refuse(field, "a list of texts");
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return refuse(field, "a list of texts");
      out.push_back(item.get<std::string>());
    }
  }
  void flag(const char* field, bool& out) {
    if (const Json* v = find(field)) {
      if (v->is_boolean()) out = v->get<bool>();
      else refuse(field, "true or false");
    }
  }
  // A value that is not a number gets 0.5 so that it fails the whole-number test. Numbers below
  // 9e15 in size whose value equals their truncation pass, so 12.0 is read as 12, while 12.5 or
  // 1e16 is refused.
  void whole_number(const char* field, int64_t& out) {
    if (const Json* v = find(field)) {
      const double number = v->is_number() ? v->get<double>() : 0.5;
      if (v->is_number() && std::abs(number) < 9e15 && number == static_cast<double>(static_cast<int64_t>(number))) {
        out = static_cast<int64_t>(v->get<double>());
      } else {
        refuse(field, "a whole number");
      }
    }
  }
  void object(const char* field, Json& out) {
    if (const Json* v = find(field)) {
      if (v->is_object()) out = *v;
      else refuse(field, "a record");
    }
  }
  // Every element is checked before anything is assigned, so one non-record element leaves `out`
  // unchanged. Otherwise the whole array is copied as it stands.
  void objects(const char* field, Json& out) {
    const Json* v = find(field);
    if (!v) return;
    if (!v->is_array()) return refuse(field, "a list of records");
    for (const auto& item : *v) {
      if (!item.is_object()) return refuse(field, "a list of records");
    }
    out = *v;
  }
  // The field when present and not null, for readers of their own.
  const Json* find(const char* field) {
    // Returns nothing once a fault is kept or when the value is not an object, which is what stops
    // the later reads.
    if (!fault_.ok() || !value_.is_object()) return nullptr;
    auto it = value_.find(field);
    return it == value_.end() || it->is_null() ? nullptr : &*it;
  }
  // Only the first fault is kept. For example, a number in threadId gives "the reply memory
  // request.threadId must be text".
  void refuse(const char* field, const char* expected) {
    if (fault_.ok()) fault_ = Status::InvalidArgument(std::string(record_) + "." + field + " must be " + expected);
  }
  const Status& fault() const { return fault_; }

 private:
  const Json& value_;
  const char* record_;
  Status fault_;
};

}  // namespace

// Fields are read in this order, so when several are wrong the fault names the first of them.
Result<ReplyMemoryRequest> ReplyMemoryRequest::from_json(const Json& value) {
  ReplyMemoryRequest out;
  Reader read(value, "the reply memory request");
  read.text("threadId", out.threadId);
  read.text("latestUserText", out.latestUserText);
  read.texts("recentUserTexts", out.recentUserTexts);
  read.text("topicKey", out.topicKey);
  read.text("topicTitle", out.topicTitle);
  read.text("seedSituation", out.seedSituation);
  read.text("seedThought", out.seedThought);
  read.object("timeContext", out.timeContext);
  read.text("longSummary", out.longSummary);
  read.texts("recentMessageTexts", out.recentMessageTexts);
  read.flag("plannerEnabled", out.plannerEnabled);
  if (!read.fault().ok()) return read.fault();
  return out;
}

Json ReplyMemoryRequest::to_json() const {
  return Json{{"threadId", threadId},           {"latestUserText", latestUserText},
              {"recentUserTexts", recentUserTexts}, {"topicKey", topicKey},
              {"topicTitle", topicTitle},       {"seedSituation", seedSituation},
              {"seedThought", seedThought},     {"timeContext", timeContext},
              {"longSummary", longSummary},     {"recentMessageTexts", recentMessageTexts},
              {"plannerEnabled", plannerEnabled}};
}

Result<MemoryPreview> MemoryPreview::from_json(const Json& value) {
  MemoryPreview out;
  Reader read(value, "the memory preview");
  read.text("summary", out.summary);
  read.objects("items", out.items);
  if (!read.fault().ok()) return read.fault();
  return out;
}

Json MemoryPreview::to_json() const { return Json{{"summary", summary}, {"items", items}}; }

// Nested parts are read by Readers of their own, and each one's fault is returned as soon as it is
// seen.
Result<ReplyMemoryContext> ReplyMemoryContext::from_json(const Json& value) {
  ReplyMemoryContext out;
  Reader read(value, "the reply memory context");
  read.texts("threadMemoryLines", out.threadMemoryLines);
  read.texts("threadArchiveSummaries", out.threadArchiveSummaries);
  read.texts("profileArchiveSummaries", out.profileArchiveSummaries);
  read.text("profileSummary", out.profileSummary);
  read.texts("sharedLines", out.sharedLines);
  read.objects("sharedItems", out.sharedItems);
  // The preview stays nullopt when the field is absent or null. find also returns nothing after an
  // earlier fault, and that fault is returned further down.
  if (const Json* preview = read.find("preview")) {
    auto parsed = MemoryPreview::from_json(*preview);
    if (!parsed.ok()) return parsed.status();
    out.preview = std::move(parsed).value();
  }
  read.object("plan", out.plan);
  read.text("briefBlock", out.briefBlock);
  read.texts("silentStyleDirectives", out.silentStyleDirectives);
  read.flag("prefersShort", out.prefersShort);
  // Starts as an empty array, so the loop below runs zero times when the field is absent.
  Json candidates = Json::array();
  read.objects("recallCandidates", candidates);
  for (const auto& candidate : candidates) {
    RecallCandidate item;
    // Each candidate needs only key and text; any other field is ignored.
    Reader item_read(candidate, "a recall candidate");
    item_read.text("key", item.key);
    item_read.text("text", item.text);
    if (!item_read.fault().ok()) return item_read.fault();
    out.recallCandidates.push_back(std::move(item));
  }
  // When analytics is absent it stays an empty object, so both counts keep their default of 0.
  Json analytics = Json::object();
  read.object("analytics", analytics);
  // The outer Reader's faults have to be returned here, because the counts come from a second
  // Reader over the nested record.
  if (!read.fault().ok()) return read.fault();
  Reader counts(analytics, "the reply memory analytics");
  counts.whole_number("candidateCount", out.candidateCount);
  counts.whole_number("injectedCount", out.injectedCount);
  if (!counts.fault().ok()) return counts.fault();
  return out;
}

// Writes null for a missing preview and nests the two counts under analytics, which is the shape
// from_json reads back.
Json ReplyMemoryContext::to_json() const {
  Json recall = Json::array();
  for (const auto& candidate : recallCandidates) recall.push_back({{"key", candidate.key}, {"text", candidate.text}});
  return Json{{"threadMemoryLines", threadMemoryLines},
              {"threadArchiveSummaries", threadArchiveSummaries},
              {"profileArchiveSummaries", profileArchiveSummaries},
              {"profileSummary", profileSummary},
              {"sharedLines", sharedLines},
              {"sharedItems", sharedItems},
              {"preview", preview ? preview->to_json() : Json(nullptr)},
              {"plan", plan},
              {"briefBlock", briefBlock},
              {"silentStyleDirectives", silentStyleDirectives},
              {"prefersShort", prefersShort},
              {"recallCandidates", recall},
              {"analytics", {{"candidateCount", candidateCount}, {"injectedCount", injectedCount}}}};
}

Result<ReplyMemoryPlanInputs> ReplyMemoryPlanInputs::from_json(const Json& value) {
  ReplyMemoryPlanInputs out;
  Reader read(value, "the reply memory plan inputs");
  read.texts("threadLines", out.threadLines);
  read.texts("threadArchiveSummaries", out.threadArchiveSummaries);
  read.texts("profileArchiveSummaries", out.profileArchiveSummaries);
  read.objects("sharedItems", out.sharedItems);
  read.text("latestUserText", out.latestUserText);
  read.texts("recentUserTexts", out.recentUserTexts);
  read.text("topicKey", out.topicKey);
  read.text("topicTitle", out.topicTitle);
  read.text("situation", out.situation);
  read.text("automaticThought", out.automaticThought);
  // Starts as null so that an absent field leaves the optional empty; only a real object sets it.
  Json time_context = nullptr;
  read.object("timeContext", time_context);
  if (time_context.is_object()) out.timeContext = time_context;
  read.whole_number("maxRetrievedCandidates", out.maxRetrievedCandidates);
  read.whole_number("maxInjectedCandidates", out.maxInjectedCandidates);
  if (!read.fault().ok()) return read.fault();
  return out;
}

Json ReplyMemoryPlanInputs::to_json() const {
  Json out{{"threadLines", threadLines},
           {"threadArchiveSummaries", threadArchiveSummaries},
           {"profileArchiveSummaries", profileArchiveSummaries},
           {"sharedItems", sharedItems},
           {"latestUserText", latestUserText},
           {"recentUserTexts", recentUserTexts},
           {"topicKey", topicKey},
           {"topicTitle", topicTitle},
           {"situation", situation},
           {"automaticThought", automaticThought},
           {"maxRetrievedCandidates", maxRetrievedCandidates},
           {"maxInjectedCandidates", maxInjectedCandidates}};
  // The time context is written only when present, so a round trip keeps it absent and the planner
  // still builds one for its clock.
  if (timeContext) out["timeContext"] = *timeContext;
  return out;
}

}  // namespace ivra::memory
