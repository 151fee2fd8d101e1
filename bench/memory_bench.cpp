// Memory at scale: a full memory (900 approved records, 1,200 corpus lines, a profile archive of 40 chunks, a long
// thread with its archive and vault notes) in a store on disk. Prints the median cost of the
// memory steps of one reply (recall, archives and the plan), of one remember and one forget (with
// the number of store keys each writes), and the extraction throughput over 10,000 messages.
// Then remember, forget, pin, approve and edit medians at 900 and at 5,000 records and their ratio,
// in wall time and in processor time. The actions answer as the page calls them (only the records
// they touched).
// Nothing here passes or fails on a time.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conversation/reply_pipeline.h"
#include "frame/store/kv_store.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/memory_vault.h"
#include "memory/profile_archive.h"
#include "memory/reply_memory_planner.h"
#include "memory/reply_memory_records.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "threads/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using ivra::Json;

struct NoScheduler : ivra::Scheduler {
  void post(ivra::Task task) override { task(); }
  ivra::TimerId post_delayed(int64_t, ivra::Task task) override {
    task();
    return 0;
  }
  void cancel(ivra::TimerId) override {}
};

// The actions answer as the page asks them to: only what they touched.
constexpr auto kAnswer = ivra::memory::MemoryAnswer::Changes;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Processor time of this thread: on a machine shared with other work, the wall time of one step
// says more about the neighbours than about the step.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const char* kTopics[] = {"garden", "work", "sister", "running", "music", "cooking", "school", "sleep", "travel", "books"};

std::string line_text(int i) {
  return std::string("Enjoys ") + kTopics[i % 10] + " session number " + std::to_string(i) + " on weekends.";
}

// Every key and value, to count what an operation wrote.
std::vector<ivra::MaybeKeyValue> snapshot(ivra::KvStore& store) {
  return store.multiGet(store.getAllKeys().value()).value();
}

size_t changed_keys(const std::vector<ivra::MaybeKeyValue>& before, const std::vector<ivra::MaybeKeyValue>& after) {
  std::map<std::string, std::optional<std::string>> a(before.begin(), before.end()), b(after.begin(), after.end());
  size_t changed = 0;
  for (const auto& [key, value] : b) changed += !a.count(key) || a[key] != value;
  for (const auto& [key, value] : a) changed += !b.count(key);
  return changed;
}

// 40 profile archive chunks of 24 records each, made by compacting 960 old approved records.
void seed_archive(ivra::Services& services, int64_t now) {
  Json old_records = Json::array();
  for (int i = 0; i < 960; ++i) {
    old_records.push_back({{"key", "old " + std::to_string(i)}, {"text", "Old " + line_text(i)}, {"approvalStatus", "approved"},
                           {"recordType", "general"}, {"source", "ai"}, {"updatedAt", now - 90000000 + i}});
  }
  ivra::memory::CompactionOptions compaction;
  compaction.now = now - 50000000;
  compaction.triggerApprovedCount = 1;
  compaction.targetApprovedCount = 1;
  Json chunks = ivra::memory::compactContinuityMemoryMeta(Json{{"memoryRecords", old_records}}, compaction).archivedChunks;
  if (chunks.size() > 40) chunks.erase(chunks.begin() + 40, chunks.end());
  (void)ivra::memory::saveIvraMemoryArchive(services, Json{{"chunks", chunks}, {"updatedAt", now}});
}

struct OperationTimes {
  std::map<std::string, double> medians;      // wall
  std::map<std::string, double> cpu_medians;  // this thread's processor time
};

// A fresh store with `size` records (880 approved, 20 pending, the rest candidates), 40 profile
// archive chunks and an archived thread, then ten rounds of remember, pin, approve, edit and forget.
OperationTimes time_actions(const std::string& folder, int size) {
  std::filesystem::create_directories(folder);
  auto store = std::move(ivra::KvStore::open(folder + "/store.sqlite3")).value();
  ivra::Environment environment(1767225600000, 7);
  NoScheduler scheduler;
  ivra::Services services(*store, environment, scheduler, folder);
  const int64_t now = environment.clock.now_ms();
  ivra::memory::setContinuitySignedInForTesting(services, false);

  seed_archive(services, now);

  Json records = Json::array();
  for (int i = 0; i < size; ++i) {
    std::string status = i < 880 ? "approved" : i < 900 ? "pending_approval" : "candidate";
    records.push_back({{"key", "line " + std::to_string(i)}, {"text", (i < 900 ? "" : "Maybe ") + line_text(i)},
                       {"approvalStatus", status}, {"sensitivity", i >= 880 && i < 900 ? "sensitive" : "low"},
                       {"recordType", i % 7 == 0 ? "person" : "general"}, {"source", "ai"},
                       {"priority", i < 3 ? "pinned" : "normal"}, {"updatedAt", now - 1000000 + i}});
  }
  (void)ivra::memory::persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", now}});
  Json messages = Json::array();
  for (int i = 0; i < 120; ++i) {
    messages.push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                        {"text", i % 2 ? "That sounds like a lot to hold." : "Today I thought about " + std::string(kTopics[i % 10])},
                        {"ts", now - 100000 + i}});
  }
  // Stored as a chat keeps it (messages and its entry in the thread list), then archived.
  (void)ivra::conversation::saveThreadMessages(services, "bench", messages, Json{{"topicKey", "general"}});
  for (int pass = 0; pass < 3; ++pass) (void)ivra::memory::ensureIvraThreadArchive(services, "bench", messages);

  std::map<std::string, std::vector<double>> times, cpu_times;
  auto timed = [&](const char* name, auto action) {
    auto start = Clock::now();
    double cpu_start = thread_cpu_ms();
    action();
    times[name].push_back(ms_since(start));
    cpu_times[name].push_back(thread_cpu_ms() - cpu_start);
  };
  for (int i = 0; i < 10; ++i) {
    environment.clock.pin(now + 1000 * (i + 1));
    std::string text = "Bench line number " + std::to_string(i) + " about walking.";
    timed("remember", [&] { (void)ivra::memory::rememberIvraMemoryAcrossChats(services, text, Json::object(), kAnswer); });
    timed("pin", [&] { (void)ivra::memory::pinIvraContinuityMemory(services, text, kAnswer); });
    timed("approve", [&] { (void)ivra::memory::approveIvraPendingMemory(services, line_text(880 + i), kAnswer); });
    std::string edited = "Bench line number " + std::to_string(i) + " about walking by the river.";
    timed("edit", [&] { (void)ivra::memory::replaceIvraContinuityMemory(services, text, edited, kAnswer); });
    timed("forget", [&] { (void)ivra::memory::forgetIvraContinuityMemory(services, edited, kAnswer); });
  }
  OperationTimes out;
  for (auto& [name, values] : times) out.medians[name] = median(values);
  for (auto& [name, values] : cpu_times) out.cpu_medians[name] = median(values);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/ivra-memory-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto store = std::move(ivra::KvStore::open(root + "/store.sqlite3")).value();
  ivra::Environment environment(1767225600000, 7);
  NoScheduler scheduler;
  ivra::Services services(*store, environment, scheduler, root);
  const int64_t now = environment.clock.now_ms();
  ivra::memory::setContinuitySignedInForTesting(services, false);

  // 40 archive chunks of 24 records, then 900 live approved records.
  seed_archive(services, now);

  Json records = Json::array();
  for (int i = 0; i < 900; ++i) {
    records.push_back({{"key", "line " + std::to_string(i)}, {"text", line_text(i)}, {"approvalStatus", "approved"},
                       {"recordType", i % 7 == 0 ? "person" : "general"}, {"source", "ai"},
                       {"priority", i < 3 ? "pinned" : "normal"}, {"updatedAt", now - 1000000 + i}});
  }
  // The corpus: the lines of the records and as many more the person mentioned in passing.
  Json corpus = Json::array();
  for (int i = 0; i < 1200; ++i) corpus.push_back(i < 900 ? line_text(i) : "Mentioned " + line_text(i) + " once.");
  auto persisted = ivra::memory::persistIvraContinuityMeta(
      services, Json{{"version", 5}, {"memoryRecords", records}, {"memoryCorpus", corpus}, {"updatedAt", now}});
  if (!persisted.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", persisted.status().message().c_str());
    return 1;
  }

  Json messages = Json::array();
  Json notes = Json::array();
  for (int i = 0; i < 120; ++i) {
    std::string text = i % 2 ? "That sounds like a lot to hold." : "Today I thought about " + std::string(kTopics[i % 10]) + " again";
    messages.push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"text", text}, {"ts", now - 100000 + i}});
    if (i % 2 == 0) notes.push_back({{"type", "episodic"}, {"text", text}, {"tags", {"chat", "thread:bench"}}});
  }
  (void)ivra::memory::saveMemories(services, notes);
  // Stored as a chat keeps it (messages and its entry in the thread list), then archived.
  (void)ivra::conversation::saveThreadMessages(services, "bench", messages, Json{{"topicKey", "general"}});
  for (int pass = 0; pass < 3; ++pass) (void)ivra::memory::ensureIvraThreadArchive(services, "bench", messages);

  Json input = {{"threadId", "bench"},
                {"latestUserText", "I keep thinking about my sister and the garden"},
                {"recentUserTexts", {"Today I thought about sister again", "I keep thinking about my sister and the garden"}},
                {"topicKey", "general"},
                {"topicTitle", "Talk it through"},
                {"timeContext", ivra::conversation::buildIvraReplyTimeContext(now, "en")},
                {"longSummary", "They talked about family and weekends."},
                {"recentMessageTexts", Json::array()},
                {"plannerEnabled", true}};
  std::vector<double> gather, gather_cpu;
  Json context;
  auto request = ivra::memory::ReplyMemoryRequest::from_json(input);
  if (!request.ok()) {
    std::fprintf(stderr, "bad reply memory request: %s\n", request.status().message().c_str());
    return 1;
  }
  for (int i = 0; i < 30; ++i) {
    auto start = Clock::now();
    double cpu_start = thread_cpu_ms();
    context = ivra::memory::gatherIvraReplyMemoryContext(services, request.value()).to_json();
    gather.push_back(ms_since(start));
    gather_cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  // The planner alone, over the gathered inputs (what stays when the store reads are cached).
  Json plan_input = {{"threadLines", context["threadMemoryLines"]},
                     {"threadArchiveSummaries", context["threadArchiveSummaries"]},
                     {"profileArchiveSummaries", context["profileArchiveSummaries"]},
                     {"sharedItems", context["sharedItems"]},
                     {"latestUserText", input["latestUserText"]},
                     {"recentUserTexts", input["recentUserTexts"]},
                     {"timeContext", input["timeContext"]}};
  std::vector<double> planner;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    (void)ivra::memory::buildIvraReplyMemoryPlan(plan_input, now);
    planner.push_back(ms_since(start));
  }
  std::printf("reply memory context (recall, archives, plan; store reads included): median %.2f ms over %zu, "
              "processor time %.2f ms; first reply %.2f ms\n",
              median(gather), gather.size(), median(gather_cpu), gather.front());
  std::printf("reply memory plan alone: median %.3f ms; %zu shared items, %zu injected\n", median(planner),
              context["sharedItems"].size(), context["plan"]["injectedCandidates"].size());
  // As the send path runs it: inside one store group, whose one commit (timed apart) makes what
  // gathering recorded durable. Then again with the previous reply's recall counted first, as
  // every reply that sent a remembered line does: that count changes the memory.
  for (bool after_recall : {false, true}) {
    std::vector<double> grouped, grouped_cpu, commits, counts;
    for (int i = 0; i < 30; ++i) {
      if (after_recall) {
        std::vector<std::string> keys;
        for (const auto& candidate : context["recallCandidates"]) keys.push_back(candidate["key"].get<std::string>());
        auto start = Clock::now();
        ivra::memory::reportIvraReplyMemoryRecall(services, keys);
        counts.push_back(ms_since(start));
      }
      ivra::KvStore::Group group(*store);
      auto start = Clock::now();
      double cpu_start = thread_cpu_ms();
      context = ivra::memory::gatherIvraReplyMemoryContext(services, request.value()).to_json();
      grouped.push_back(ms_since(start));
      grouped_cpu.push_back(thread_cpu_ms() - cpu_start);
      start = Clock::now();
      (void)group.commit();
      commits.push_back(ms_since(start));
    }
    std::printf("reply memory context in the send path's store group%s: median %.2f ms, processor time %.2f ms; "
                "the group's commit %.2f ms\n",
                after_recall ? ", after the previous reply's recall count" : "", median(grouped), median(grouped_cpu),
                median(commits));
    if (after_recall) std::printf("the recall count itself (its own durable commit): median %.2f ms\n", median(counts));
  }

  std::vector<double> remember_ms, forget_ms;
  size_t remember_writes = 0, forget_writes = 0;
  for (int i = 0; i < 10; ++i) {
    std::string text = "Bench line number " + std::to_string(i) + " about walking.";
    auto before = snapshot(*store);
    auto start = Clock::now();
    (void)ivra::memory::rememberIvraMemoryAcrossChats(services, text, Json::object(), kAnswer);
    remember_ms.push_back(ms_since(start));
    auto middle = snapshot(*store);
    remember_writes = changed_keys(before, middle);
    start = Clock::now();
    (void)ivra::memory::forgetIvraContinuityMemory(services, text, kAnswer);
    forget_ms.push_back(ms_since(start));
    forget_writes = changed_keys(middle, snapshot(*store));
  }
  std::printf("remember: median %.2f ms, %zu store keys written\n", median(remember_ms), remember_writes);
  std::printf("forget: median %.2f ms, %zu store keys written\n", median(forget_ms), forget_writes);
  {
    auto before = snapshot(*store);
    auto start = Clock::now();
    (void)ivra::memory::forgetIvraContinuityMemory(services, "Old " + line_text(5), kAnswer);
    double ms = ms_since(start);
    std::printf("forget of an archived line: %.2f ms, %zu store keys written\n", ms, changed_keys(before, snapshot(*store)));
  }
  std::printf("\nthe person's memory actions by memory size (880 approved, 20 pending, the rest candidates;\n"
              "40 archive chunks, one archived thread):\n");
  std::map<int, OperationTimes> by_size;
  for (int size : {900, 5000}) by_size[size] = time_actions(root + "/size-" + std::to_string(size), size);
  for (const char* name : {"remember", "forget", "pin", "approve", "edit"}) {
    double small = by_size[900].medians[name], large = by_size[5000].medians[name];
    double small_cpu = by_size[900].cpu_medians[name], large_cpu = by_size[5000].cpu_medians[name];
    std::printf("  %-8s median %7.2f ms at 900, %7.2f ms at 5000, ratio %.2f; processor time %6.2f ms and %6.2f ms, ratio %.2f\n",
                name, small, large, small > 0 ? large / small : 0, small_cpu, large_cpu, small_cpu > 0 ? large_cpu / small_cpu : 0);
  }

  const char* samples[] = {"My sister's name is Maya and she lives in Lisbon.", "I work as a nurse at the city hospital.",
                           "I'm trying to sleep before midnight every night.", "Walking helps me reset after work.",
                           "I feel anxious when my boss emails late at night.", "We talked about the weather today."};
  size_t candidates = 0;
  auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) candidates += ivra::memory::extractIvraMemoryCandidates(samples[i % 6]).size();
  double ms = ms_since(start);
  std::printf("extraction: 10000 messages in %.1f ms (%.0f messages/s), %zu candidates\n", ms, 10000 / (ms / 1000), candidates);
  return 0;
}
