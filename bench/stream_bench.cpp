// Streamed replies from a model on loopback (the model double): the time from a send to the first
// streamed character on the page's event channel, and the core's own cost per streamed token
// (parsing the events on the I/O thread, handing each piece to the core thread and emitting it),
// measured two ways: the parser alone over many events, and a long stream through the core against
// the same stream read by a bare libcurl client. Prints figures; nothing passes or fails on a time.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runtime/core.h"
#include "services/local_model/local_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Scripted answers are kept for chat replies (a summary request after a reply takes the fixed one).
constexpr const char* kReplyPrompt = "You are Ivra, a warm";

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string post(const std::string& url, const std::string& body, double* first_byte_ms = nullptr, double* total_ms = nullptr) {
  std::string out;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(easy);
  double start = 0, total = 0;
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &start);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &total);
  if (first_byte_ms) *first_byte_ms = start * 1000;
  if (total_ms) *total_ms = total * 1000;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
double p95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The parser alone: many small events, as a model streams them.
  {
    std::string stream;
    const int kEvents = 200000;
    for (int i = 0; i < kEvents; ++i) {
      stream += "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"word \"},\"finish_reason\":null}]}\n\n";
    }
    ivra::local_model::SseParser parser;
    size_t chars = 0;
    auto started = Clock::now();
    for (size_t at = 0; at < stream.size(); at += 1400) {  // network-sized pieces
      parser.feed(std::string_view(stream).substr(at, 1400), [&](const std::string& data) {
        chars += ivra::local_model::stream_delta_text(data, nullptr).size();
      });
    }
    double total = ms_between(started, Clock::now());
    std::printf("stream parse: %d events, %.4f ms per token (%zu characters)\n", kEvents, total / kEvents, chars);
  }

  ivra::doubles::DoubleProcess model(ivra::bench::double_binary("ivra-model-double"), "model double", {"--test-control"}, "");
  if (model.origin().empty()) {
    std::printf("stream bench: the model double is not built next to this program; skipped\n");
    return 0;
  }
  setenv("IVRA_LOCAL_MODEL_URL", (model.origin() + "/v1").c_str(), 1);
  setenv("IVRA_CONFIG", "/nonexistent/ivra-config.json", 1);
  setenv("IVRA_CREDENTIAL_STORE", "memory", 1);
  std::string dir = std::filesystem::temp_directory_path() / ("ivra-stream-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ivra::CoreOptions options;
  options.data_dir = dir;
  auto core = std::move(ivra::Core::open(std::move(options))).value();

  std::mutex mutex;
  std::vector<Clock::time_point> deltas;
  core->set_event_listener([&](const std::string& type, const Json&) {
    if (type != "conversation.replyDelta") return;
    std::lock_guard lock(mutex);
    deltas.push_back(Clock::now());
  });
  auto script = [&](const Json& answers) { post(model.origin() + "/__control/script", Json{{"answers", answers}}.dump()); };

  // Send to the first streamed character.
  const int kSends = std::getenv("IVRA_BENCH_SENDS") ? std::atoi(std::getenv("IVRA_BENCH_SENDS")) : 30;
  std::vector<double> first;
  for (int i = 0; i < kSends; ++i) {
    script(Json::array({Json{{"chunks", {"That ", "sounds ", "heavy. ", "What part worries you most?"}}, {"when", kReplyPrompt}}}));
    {
      std::lock_guard lock(mutex);
      deltas.clear();
    }
    auto started = Clock::now();
    core->call_and_wait("conversation.sendMessage",
                        Json::array({"bench-" + std::to_string(i), "I feel anxious about tomorrow", {{"topicKey", "general"}}}));
    std::lock_guard lock(mutex);
    if (!deltas.empty()) first.push_back(ms_between(started, deltas.front()));
  }
  std::printf("send to first streamed character: median %.2f ms, p95 %.2f ms (%zu sends)\n", median(first), p95(first), first.size());

  // A long stream through the core against the same stream read by bare libcurl.
  const int kTokens = 3000;
  Json chunks = Json::array();
  for (int i = 0; i < kTokens; ++i) chunks.push_back("w" + std::to_string(i % 10) + " ");
  Json body = {{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}};
  script(Json::array({Json{{"chunks", chunks}}}));
  double raw_first = 0, raw_total = 0;
  post(model.origin() + "/v1/chat/completions", body.dump(), &raw_first, &raw_total);
  double raw_per_token = (raw_total - raw_first) / kTokens;

  script(Json::array({Json{{"chunks", chunks}, {"when", kReplyPrompt}}}));
  {
    std::lock_guard lock(mutex);
    deltas.clear();
  }
  core->call_and_wait("conversation.sendMessage", Json::array({"bench-long", "Tell me more", {{"topicKey", "general"}}}));
  double core_per_token = 0;
  size_t events = 0;
  {
    std::lock_guard lock(mutex);
    events = deltas.size();
    if (deltas.size() > 1) core_per_token = ms_between(deltas.front(), deltas.back()) / kTokens;
  }
  std::printf("long stream (%d tokens, %zu page events): core %.4f ms per token, bare libcurl %.4f ms per token, "
              "core overhead %.4f ms per token\n",
              kTokens, events, core_per_token, raw_per_token, std::max(0.0, core_per_token - raw_per_token));
  core.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
