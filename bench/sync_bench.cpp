// A first synchronisation of journals and therapy forms against the cloud double, at growing
// numbers of records: the time from sign-up to the end of the sync it starts, the document
// requests made (reads, commits and the writes they carried), then a second run with nothing new. Prints figures; nothing passes or
// fails on a time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "bench_support.h"
#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "journals/therapy_forms.h"
#include "runtime/core.h"

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Returning the full byte count tells curl to keep going; a smaller return would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Sends a POST when a body is given and a GET otherwise, and returns the response body.
std::string http(const std::string& url, const std::string& body = "") {
  std::string out;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

// `count` records in each of the thought journal, the daily journal, forms and submissions.
std::unique_ptr<ivra::KvStore> seeded_store(int count, int64_t now) {
  // The store lives in memory and is handed to the core as CoreOptions.store, so the core opens no
  // files for it.
  auto store = ivra::KvStore::open_in_memory();
  Json thoughts = Json::array(), daily = Json::array(), forms = Json::array(), submissions = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    // Each record is one second older than the one before it: record 2 is stamped now − 2000 ms.
    std::string at = ivra::journals::iso_from_ms(now - 1000LL * i);
    thoughts.push_back({{"uuid", "thought-" + n}, {"createdAt", at}, {"situation", "A situation " + n},
                        {"automaticThought", "I will never get this right"}, {"emotions", {{{"name", "worry"}, {"intensity", 50}}}}});
    daily.push_back({{"uuid", "day-" + n}, {"id", i}, {"createdAt", at}, {"text", "A day of walking and thinking " + n}});
    forms.push_back({{"id", "form-" + n}, {"name", "Check-in " + n}, {"createdAt", at},
                     {"blocks", {{{"id", "1"}, {"label", "How are you?"}, {"type", "text"}}}}});
    submissions.push_back({{"id", "sub-" + n}, {"formId", "form-" + n}, {"createdAt", at}, {"values", {{"1", "Fine"}}}});
  }
  (void)store->setItem(ivra::journals::kJournalEntriesKey, thoughts.dump());
  (void)store->setItem(ivra::journals::DAILY_JOURNAL_KEY, daily.dump());
  (void)store->setItem(ivra::journals::kCustomFormsKey, forms.dump());
  (void)store->setItem(ivra::journals::kFormSubmissionsKey, submissions.dump());
  return store;
}

}  // namespace

int main() {
  // The double is given the same project and API key that the environment variables below hand to
  // the core.
  ivra::doubles::DoubleProcess cloud(ivra::bench::double_binary("ivra-cloud-double"), "cloud double",
                                     {"--project", "ivra-bench", "--api-key", "bench-key", "--test-control"}, "");
  if (cloud.origin().empty()) {
    std::fprintf(stderr, "the cloud double is not built next to this program\n");
    return 1;
  }
  // These variables are set before any core is opened in the loop below.
  setenv("IVRA_FIREBASE_API_KEY", "bench-key", 1);
  setenv("IVRA_FIREBASE_AUTH_DOMAIN", "ivra-bench.example", 1);
  setenv("IVRA_FIREBASE_PROJECT_ID", "ivra-bench", 1);
  setenv("IVRA_FIREBASE_APP_ID", "1:42:web:bench", 1);
  setenv("IVRA_CLOUD_EMULATOR", cloud.origin().c_str(), 1);
  setenv("IVRA_CONFIG", "/nonexistent/ivra-config.json", 1);
  setenv("IVRA_CREDENTIAL_STORE", "memory", 1);

  std::printf("first sync of journals and forms against the cloud double (records per store x 4 stores)\n");
  // The column widths match the row format printed at the end of each round.
  std::printf("%8s %10s %9s %8s %8s %8s %10s | %12s %9s %8s\n", "records", "first ms", "queries", "commits", "writes",
              "read", "req/record", "again ms", "queries", "writes");
  int person = 0;
  // count is the number of records per store and there are four stores, so 250 means 1000 records
  // in all.
  for (int count : {50, 250, 1000, 2500}) {
    // The counts read after the first sync are taken as this round's totals, so the double is
    // reset before each round.
    http(cloud.origin() + "/__control/reset", "{}");
    // A fixed "now" keeps the seeded timestamps the same in every round.
    const int64_t now = 1767225600000;
    auto core = ivra::Core::open(ivra::CoreOptions{.data_dir = "",
                                                   .environment = std::make_unique<ivra::Environment>(std::nullopt, 5),
                                                   .store = seeded_store(count, now)})
                    .value();
    // The sign-up starts the profile-and-sync step: its sync is the first one.
    ivra::doubles::SignInSettledSignal settled;
    // The listener is set before the sign-up call so the settle signal cannot be missed.
    core->set_event_listener(settled.listener());
    // The timing covers the sign-up itself as well as the sync it starts.
    auto started = SteadyClock::now();
    Json signed_up = core->call_and_wait(
        "account.signUpWithEmail",
        Json::array({{{"email", "bench" + std::to_string(person++) + "@example.com"}, {"password", "correct horse battery"}}}));
    // An empty uid means the sign-up answer had no user, and the bench stops.
    std::string uid = signed_up["result"]["user"].value("uid", "");
    if (uid.empty()) {
      std::fprintf(stderr, "sign-up failed: %s\n", signed_up.dump().c_str());
      return 1;
    }
    // After 120 seconds without the step ending, the bench stops.
    if (!settled.wait_for(std::chrono::seconds(120))) {
      std::fprintf(stderr, "the sign-up's profile-and-sync step did not end\n");
      return 1;
    }
    double first_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    Json params = Json::array({uid, {{"force", false}}});
    // The counts are read after this call, so any request it sends is counted with the first sync.
    Json first = core->call_and_wait("account.runCloudSyncForUser", params);  // the step's result
    params = Json::array({uid, {{"force", true}}});
    Json counts = Json::parse(http(cloud.origin() + "/__control/requests"))["documentRequests"];
    // A missing hasFailures field is treated as a failure; it is only reported, and the row is
    // still printed.
    if (first["result"].value("hasFailures", true)) std::fprintf(stderr, "the run failed: %s\n", first.dump().c_str());
    started = SteadyClock::now();
    // The forced second run finds nothing new, and only this call is timed.
    core->call_and_wait("account.runCloudSyncForUser", params);
    double again_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    // The second run's queries and writes are printed as differences between this snapshot and the
    // earlier one.
    Json after = Json::parse(http(cloud.origin() + "/__control/requests"))["documentRequests"];
    // Writes are left out of this sum because they travel inside commits. req/record divides by 4
    // × count: 1000 requests at count 250 give 1.000.
    int64_t requests = counts["runQuery"].get<int64_t>() + counts["commit"].get<int64_t>() + counts["get"].get<int64_t>();
    std::printf("%8d %10.1f %9lld %8lld %8lld %8lld %10.3f | %12.1f %9lld %8lld\n", count, first_ms,
                static_cast<long long>(counts["runQuery"].get<int64_t>()), static_cast<long long>(counts["commit"].get<int64_t>()),
                static_cast<long long>(counts["writes"].get<int64_t>()),
                static_cast<long long>(counts["documentsRead"].get<int64_t>()), static_cast<double>(requests) / (4.0 * count),
                again_ms, static_cast<long long>(after["runQuery"].get<int64_t>() - counts["runQuery"].get<int64_t>()),
                static_cast<long long>(after["writes"].get<int64_t>() - counts["writes"].get<int64_t>()));
  }
  // The exit code is 0 even when a run reported failures.
  return 0;
}
