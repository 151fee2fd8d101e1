#include "services/http/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/services.h"

namespace ivra::http {

namespace {

// Answers larger than this are abandoned rather than held in memory.
constexpr size_t kMaxResponseBytes = 32u * 1024u * 1024u;

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpRequestId id = 0;
  HttpRequest request;
  HttpCompletion done;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string response_body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->request.on_data) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    return transfer->request.on_data(status, data, bytes) ? bytes : 0;
  }
  if (transfer->response_body.size() + bytes > kMaxResponseBytes) {
    transfer->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  transfer->response_body.append(data, bytes);
  return bytes;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(Scheduler& scheduler_ref) : scheduler(scheduler_ref) {}

  Scheduler& scheduler;
  CURLM* multi = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  bool stopping = false;
  HttpRequestId next_id = 1;
  std::deque<std::unique_ptr<Transfer>> to_start;
  std::set<HttpRequestId> to_cancel;
  // Ids whose completion may still run; cancel() removes an id so a completion already posted
  // to the core thread is dropped there.
  std::set<HttpRequestId> live;

  // Owned by the I/O thread.
  std::map<CURL*, std::unique_ptr<Transfer>> running;

  bool take_live(HttpRequestId id) {
    std::lock_guard lock(mutex);
    return live.erase(id) > 0;
  }

  void release(Transfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    curl_slist_free_all(transfer.header_list);
    transfer.easy = nullptr;
    transfer.header_list = nullptr;
  }

  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      HttpResponse response;
      response.error = "could not create a transfer";
      complete(*transfer, std::move(response));
      return;
    }
    const HttpRequest& request = transfer->request;
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    for (const auto& header : request.headers) transfer->header_list = curl_slist_append(transfer->header_list, header.c_str());
    // Keep libcurl from sending "Expect: 100-continue" and waiting on it for large bodies.
    transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request.body.size()));
    }
    curl_multi_add_handle(multi, easy);
    running.emplace(easy, std::move(transfer));
  }

  // Posts the completion to the core thread; it runs only if nobody cancelled the id meanwhile.
  void complete(Transfer& transfer, HttpResponse response) {
    auto done = std::move(transfer.done);
    HttpRequestId id = transfer.id;
    auto self = self_ref.lock();
    if (!self) return;
    scheduler.post([self, id, done = std::move(done), response = std::move(response)]() mutable {
      if (self->take_live(id)) done(std::move(response));
    });
  }

  void finish(CURLMsg* message) {
    auto found = running.find(message->easy_handle);
    if (found == running.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    HttpResponse response;
    CURLcode code = message->data.result;
    if (code == CURLE_OK) {
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.status);
      response.body = std::move(transfer->response_body);
    } else {
      response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      response.error = transfer->too_large ? "the answer was too large" : curl_easy_strerror(code);
    }
    release(*transfer);
    complete(*transfer, std::move(response));
  }

  void loop() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> starting;
      std::set<HttpRequestId> cancelling;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        starting.swap(to_start);
        cancelling.swap(to_cancel);
      }
      for (auto& transfer : starting) {
        if (cancelling.count(transfer->id)) continue;
        start(std::move(transfer));
      }
      if (!cancelling.empty()) {
        for (auto it = running.begin(); it != running.end();) {
          if (cancelling.count(it->second->id)) {
            release(*it->second);
            it = running.erase(it);
          } else {
            ++it;
          }
        }
      }
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& entry : running) release(*entry.second);
    running.clear();
  }

  std::weak_ptr<Impl> self_ref;
};

HttpClient::HttpClient(Scheduler& scheduler) : impl_(std::make_shared<Impl>(scheduler)) {
  ensure_curl_global_init();
  impl_->self_ref = impl_;
  impl_->multi = curl_multi_init();
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->live.clear();
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

HttpRequestId HttpClient::send(HttpRequest request, HttpCompletion done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  HttpRequestId id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_id++;
    transfer->id = id;
    impl_->live.insert(id);
    impl_->to_start.push_back(std::move(transfer));
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void HttpClient::cancel(HttpRequestId id) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->live.erase(id) == 0) return;
    impl_->to_cancel.insert(id);
  }
  curl_multi_wakeup(impl_->multi);
}

size_t HttpClient::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live.size();
}

namespace {
struct ClientState {
  std::unique_ptr<HttpClient> client;
};
}  // namespace

HttpClient& client(Services& services) {
  auto& state = services.state<ClientState>();
  if (!state.client) state.client = std::make_unique<HttpClient>(services.scheduler());
  return *state.client;
}

}  // namespace ivra::http
