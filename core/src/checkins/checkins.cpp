/*
 * Builds the Check-ins tab and opens chat threads from it. Quick cards come from the English i18n
 * table. The current locale's table at the same index can replace their title and desc, and each
 * card takes a color from its topic. openIvraCheckInThread writes or patches the thread's index
 * entry, marks it current and answers a chat route. When all four program fields are present, it
 * first saves the program-thread binding and answers only after that save.
 * openIvraProgramStepThread loads a program's progress and passes its current step to
 * openIvraCheckInThread under one fixed thread id per program.
 */
#include "checkins/checkins.h"

#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "programs/program_catalogue.h"
#include "programs/program_progress.h"
#include "programs/program_store.h"
#include "programs/program_views.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::checkins {

using programs::str;

Json ivraCheckInQuickCards(Services& services) {
  // The English list fixes how many cards there are and their order. value() supplies an empty
  // object or array for a missing key, so a missing branch gives no cards.
  Json english = i18n::table_for("en").value("ivra", Json::object()).value("checkIns", Json::object()).value("quickCards", Json::array());
  std::string locale = i18n::current_locale(services);
  Json local = Json::array();
  if (locale != "en") {
    const Json& table = i18n::table_for(locale);
    // Each level of the locale table is type-checked before it is indexed. Any mismatch leaves
    // `local` empty, and every card stays in English.
    if (table.contains("ivra") && table["ivra"].is_object() && table["ivra"].contains("checkIns") &&
        table["ivra"]["checkIns"].is_object() && table["ivra"]["checkIns"].contains("quickCards") &&
        table["ivra"]["checkIns"]["quickCards"].is_array()) {
      local = table["ivra"]["checkIns"]["quickCards"];
    }
  }
  Json cards = Json::array();
  for (size_t i = 0; i < english.size(); ++i) {
    Json card = english[i];
    // Overlay is by position: local[1] can only change card 1. Only title and desc are taken from
    // it, so topicKey, icon and the other fields always come from English.
    if (i < local.size() && local[i].is_object()) {
      for (const char* field : {"title", "desc"}) {
        std::string value = str(local[i], field);
        // A blank or whitespace-only translation keeps the English text. A usable translation is
        // stored untrimmed.
        if (!text::trim(value).empty()) card[field] = value;
      }
    }
    Json topic = conversation::getIvraTopicByKey(services, str(card, "topicKey"));
    // A topic without a color gives JSON null rather than an empty string.
    card["color"] = str(topic, "color").empty() ? Json(nullptr) : Json(str(topic, "color"));
    cards.push_back(card);
  }
  return cards;
}

void openIvraCheckInThread(Services& services, const Json& options, std::function<void(Result<Json>)> done) {
  std::string topicKey = text::trim(str(options, "topicKey"));
  // A missing or whitespace-only topic key becomes general, which also names the generated id.
  if (topicKey.empty()) topicKey = "general";
  std::string threadId = str(options, "threadId");
  // A caller-supplied id that fails the safety check is dropped and a new id is generated, so the
  // open still goes ahead.
  if (!threadId.empty() && !conversation::isSafeThreadId(threadId)) threadId.clear();
  if (threadId.empty()) {
    // The time alone could repeat within one millisecond; the suffix keeps two taps apart.
    threadId = "ivra-checkin-" + topicKey + "-" + std::to_string(services.clock().now_ms()) + "-" +
               services.random().base36(4);
    // The generated id embeds the topic key, which can make it fail the check. In that case the
    // generic id maker is used instead.
    if (!conversation::isSafeThreadId(threadId)) threadId = conversation::makeIvraThreadId(services, "");
  }
  int64_t now = services.clock().now_ms();
  std::string topicTitle = str(options, "topicTitle");
  // topicKey, topicTitle and updatedAt are written on every open. Reopening an existing thread
  // therefore overwrites its title, even with an empty one.
  Json patch = {{"topicKey", topicKey}, {"topicTitle", topicTitle}, {"updatedAt", now}};
  if (options.contains("summary") && options["summary"].is_string()) patch["summary"] = options["summary"];
  // program_fields stays true only if all four program fields are non-empty. Partial program
  // fields are still copied into the patch but skip the binding save below.
  bool program_fields = true;
  for (const char* field : {"programId", "programTitle", "programStepId", "programStepTitle"}) {
    std::string value = str(options, field);
    if (!value.empty()) patch[field] = value;
    program_fields = program_fields && !value.empty();
  }
  auto existing = conversation::findThreadEntry(services, threadId);
  // A failed lookup counts as a new thread, so the creation fields are written in that case too.
  bool is_new = !(existing.ok() && existing.value().is_object());
  // createdAt, threadType and an empty summary are set only for new threads, so reopening keeps
  // the original createdAt. An existing summary is replaced only when options carry a string
  // summary.
  if (is_new) {
    patch["createdAt"] = now;
    patch["threadType"] = "solo";
    if (!patch.contains("summary")) patch["summary"] = "";
  }
  (void)conversation::upsertThreadEntry(services, threadId, patch);
  (void)conversation::setCurrentThreadId(services, threadId);
  // The route is built whatever the two writes above returned, so a storage failure never stops
  // the chat from opening.
  Json route = {{"uuid", threadId},
                {"mode", "ivra"},
                {"topicKey", topicKey},
                {"topicTitle", topicTitle},
                {"launchMessage", str(options, "launchMessage")},
                {"source", str(options, "source")}};
  for (const char* field : {"programId", "programTitle", "programStepId", "programStepTitle"}) {
    if (!str(options, field).empty()) route[field] = str(options, field);
  }
  // Without all four program fields the route is answered at once. Otherwise it waits for the
  // binding save.
  if (!program_fields) {
    done(route);
    return;
  }
  Json binding = {{"threadId", threadId},
                  {"programId", str(options, "programId")},
                  {"programTitle", str(options, "programTitle")},
                  {"currentStepId", str(options, "programStepId")},
                  {"currentStepTitle", str(options, "programStepTitle")}};
  // The save's result is ignored, and done always receives this route. route and done are captured
  // by copy so the callback can run after this call returns.
  programs::saveIvraProgramThreadContext(services, binding, [route, done](Result<Json>) { done(route); });
}

void openIvraProgramStepThread(Services& services, const std::string& programId, std::function<void(Result<Json>)> done) {
  Json program = programs::getIvraProgram(services, programId);
  // An unknown program ends with NotFound before any thread is touched.
  if (program.is_null()) {
    done(Status::NotFound("No program with the id " + programId + "."));
    return;
  }
  // services is captured by reference, so it must outlive the asynchronous progress load. program
  // and done are copied.
  programs::getIvraProgramProgress(services, programId, [&services, program, done](Json progress) {
    Json step = programs::getIvraProgramCurrentStep(program, progress);
    std::string topicTitle = str(conversation::getIvraTopicByKey(services, str(program, "topicKey")), "title");
    // The title falls back to the program's title when its topic has none.
    if (topicTitle.empty()) topicTitle = str(program, "title");
    Json options = {{"topicKey", str(program, "topicKey")},
                    {"topicTitle", topicTitle},
                    {"source", "checkins_program_modal"},
                    {"threadId", "ivra-program-" + str(program, "id")},
                    {"summary", programs::buildIvraProgramThreadSummary(program, step)},
                    {"programId", str(program, "id")},
                    {"programTitle", str(program, "title")},
                    {"programStepId", str(step, "id")},
                    {"programStepTitle", str(step, "title")}};
    openIvraCheckInThread(services, options, done);
  });
}

void loadIvraCheckInsTab(Services& services, std::function<void(Json)> done) {
  Json quick = ivraCheckInQuickCards(services);
  // The quick cards are built before the progress map loads. programCount counts the catalogue
  // list, not the strip cards.
  programs::loadIvraProgramProgressMap(services, [&services, quick, done](Json map) {
    Json cards = programs::buildIvraProgramStripCards(services, map);
    done(Json{{"quickCards", quick}, {"programs", cards}, {"programCount", programs::listIvraPrograms(services).size()}});
  });
}

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("checkins.ivraCheckInQuickCards", [](Services& s, const Json&) -> Result<Json> { return ivraCheckInQuickCards(s); });
  ops.add_async("checkins.loadIvraCheckInsTab",
                [](Services& s, const Json&, Completion done) { loadIvraCheckInsTab(s, [done](Json tab) { done(tab); }); });
  ops.add_async("checkins.openIvraCheckInThread", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    // Only the first argument is read, and it must be an object.
    if (!args.at(0).is_object()) {
      done(Status::InvalidArgument("the check-in options must be an object"));
      return;
    }
    openIvraCheckInThread(s, args.at(0), done);
  });
  ops.add_async("checkins.openIvraProgramStepThread", [](Services& s, const Json& p, Completion done) {
    // A failing id lookup passes its status straight to done, and no thread is opened.
    auto id = Args(p).string(0);
    if (!id.ok()) {
      done(id.status());
      return;
    }
    openIvraProgramStepThread(s, id.value(), done);
  });
}

}  // namespace ivra::checkins
