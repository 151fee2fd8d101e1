// The core's own cost of one send: a message stored, routed and answered with the local reply
// (no cloud configured, so no network), through the operation table on the core thread as the
// page calls it. The store holds N threads of 80 messages each; every measured send goes to an
// 80-message thread (the thread is put back between sends, untimed), so the figures for 5 and 50
// threads differ only by the number of stored threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const int kSends = std::getenv("IVRA_BENCH_SENDS") ? std::atoi(std::getenv("IVRA_BENCH_SENDS")) : 200;
constexpr int kMessages = 80;

const char* kUserLines[] = {
    "I have an exam on Friday and I keep freezing when I open the notes.",
    "My roommate keeps leaving dishes and I do not know how to bring it up without a fight.",
    "I could not sleep again, my mind kept replaying the meeting.",
    "Today was actually a bit better, I went for a walk after lunch.",
};

Json thread_messages(int thread, int64_t start_ms) {
  Json messages = Json::array();
  for (int i = 0; i < kMessages; ++i) {
    bool user = i % 2 == 0;
    std::string text = user ? kUserLines[(thread + i) % 4]
                            : "That sounds heavy. What part feels hardest right now, the start or the worry about "
                              "how it goes?";
    messages.push_back(Json{{"id", std::string(user ? "u-" : "a-") + std::to_string(start_ms + i)},
                            {"role", user ? "user" : "assistant"},
                            {"text", text},
                            {"ts", start_ms + i * 60000}});
  }
  return messages;
}

struct Figures {
  double median_ms, p95_ms, cpu_median_ms;
};

// Processor time of the whole process (the core's thread does the work while this one waits), so
// that a figure taken on a busy machine can still be compared.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

Figures run(const std::string& dir, int threads) {
  std::filesystem::remove_all(dir);
  ivra::CoreOptions options;
  options.data_dir = dir;
  auto core = std::move(ivra::Core::open(std::move(options))).value();
  const char* topics[] = {"stress", "relationships_general", "sleep_general", "general"};
  std::vector<Json> seeds;
  for (int t = 0; t < threads; ++t) {
    std::string id = "bench-" + std::to_string(t);
    seeds.push_back(thread_messages(t, 1736000000000LL + t * 1000000LL));
    Json patch = {{"topicKey", topics[t % 4]}, {"topicTitle", "Bench"}, {"updatedAt", 1736000000000LL + t}};
    core->call_and_wait("conversation.saveThreadMessages", {id, seeds.back(), patch});
    core->call_and_wait("conversation.saveThreadSummary", {id, "They are preparing for exams and sleeping badly."});
  }
  std::vector<double> samples, cpu_samples;
  for (int i = 0; i < kSends; ++i) {
    int t = i % threads;
    std::string id = "bench-" + std::to_string(t);
    core->call_and_wait("conversation.saveThreadMessages", {id, seeds[t], Json::object()});
    auto start = Clock::now();
    double cpu_start = process_cpu_ms();
    Json answer = core->call_and_wait("conversation.sendMessage", {id, kUserLines[i % 4], Json::object()});
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_samples.push_back(process_cpu_ms() - cpu_start);
    if (!answer.contains("result")) {
      std::fprintf(stderr, "send failed: %s\n", answer.dump().c_str());
      std::exit(1);
    }
  }
  std::sort(samples.begin(), samples.end());
  std::sort(cpu_samples.begin(), cpu_samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 95 / 100)],
          cpu_samples[cpu_samples.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // Offline on purpose: no cloud configuration is read from the person's own folders.
  ::setenv("IVRA_CONFIG", "/nonexistent/ivra-bench-config.json", 1);
  for (const char* key : {"IVRA_FIREBASE_API_KEY", "FIREBASE_API_KEY", "IVRA_FIREBASE_PROJECT_ID", "FIREBASE_PROJECT_ID"}) {
    ::unsetenv(key);
  }
  std::string root = argc > 1 ? argv[1] : "/tmp/ivra-send-bench";
  Figures few = run(root + "/5", 5);
  Figures many = run(root + "/50", 50);
  std::printf("send: %d sends, offline local reply, 80-message threads\n", kSends);
  std::printf("send:  5 threads  median %.2f ms  p95 %.2f ms  processor time median %.2f ms\n", few.median_ms,
              few.p95_ms, few.cpu_median_ms);
  std::printf("send: 50 threads  median %.2f ms  p95 %.2f ms  processor time median %.2f ms  (median ratio 50/5 %.2f)\n",
              many.median_ms, many.p95_ms, many.cpu_median_ms, many.median_ms / few.median_ms);
  std::filesystem::remove_all(root);
  return 0;
}
