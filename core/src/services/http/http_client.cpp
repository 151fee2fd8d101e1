/*
 * Sends HTTP requests on one I/O thread per client and delivers the answers on the core thread.
 * send() queues a Transfer under the mutex and wakes the thread. loop() takes the queued starts
 * and cancels, drives libcurl's multi handle, and finish() turns each finished transfer into an
 * HttpResponse. complete() posts the callback to the Scheduler, and it runs only if its id is
 * still in `live`. libcurl is opened with dlopen once per process through curl(), and without it
 * every send() fails with the reason.
 */
#include "services/http/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "runtime/services.h"

namespace ivra::http {

namespace {

// Answers larger than this are abandoned rather than held in memory.
constexpr size_t kMaxResponseBytes = 32u * 1024u * 1024u;

// libcurl and the TLS, name-resolution and authentication libraries it brings are loaded on the
// first request, not when the program starts: most runs of `ivra call` never use the network, and
// loading them costs more than everything else such a run does. The headers give the types; the
// functions come from the library once it is open.
struct CurlApi {
  // `loaded` is true only when every function was bound and global_init succeeded; otherwise
  // `problem` holds the reason shown to callers.
  bool loaded = false;
  std::string problem;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The names are tried in order and the first that opens is used. RTLD_NOW resolves the library's
// own dependencies at open, so a broken install fails here rather than on the first request.
CurlApi load_curl() {
  CurlApi api;
  void* library = nullptr;
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"}) {
    if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!library) {
    const char* why = ::dlerror();
    api.problem = std::string("the network library (libcurl) could not be loaded: ") + (why ? why : "not found");
    return api;
  }
  bool complete = true;
  // Casts each dlsym result to the slot's own pointer type. Binding goes on after a miss, but any
  // null slot clears `complete`.
  auto bind = [&](auto& slot, const char* symbol) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, symbol));
    complete = complete && slot != nullptr;
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!complete) {
    api.problem = "the network library (libcurl) is too old: it lacks functions this program uses";
    return api;  // the library stays open: unloading a library that started threads is not safe
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    api.problem = "the network library (libcurl) could not start";
    return api;
  }
  api.loaded = true;
  return api;
}

// Loaded once per process, on first use, from any thread.
const CurlApi& curl() {
  // A function-local static is initialised once even when several threads call at once. A failed
  // load is kept as well and is never retried in this process.
  static const CurlApi api = load_curl();
  return api;
}

// One request from send() to completion: it sits in `to_start`, then in `running` keyed by its
// easy handle; release() frees `easy` and `header_list`.
struct Transfer {
  HttpRequestId id = 0;
  HttpRequest request;
  HttpCompletion done;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string response_body;
  bool too_large = false;
};

// libcurl's write callback; returning anything but `bytes` makes libcurl fail the transfer. With
// on_data set the size cap does not apply. Without it, a body already holding 33,554,000 bytes
// plus a 1,000-byte piece passes 32 MiB (33,554,432), so the transfer ends as too large.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->request.on_data) {
    long status = 0;
    curl().easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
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

  // Runs on the core thread just before a completion. Erasing the id means each completion runs at
  // most once and in_flight() drops.
  bool take_live(HttpRequestId id) {
    std::lock_guard lock(mutex);
    return live.erase(id) > 0;
  }

  // The handle leaves the multi handle before it is cleaned up, and the fields are nulled after
  // freeing.
  void release(Transfer& transfer) {
    curl().multi_remove_handle(multi, transfer.easy);
    curl().easy_cleanup(transfer.easy);
    curl().slist_free_all(transfer.header_list);
    transfer.easy = nullptr;
    transfer.header_list = nullptr;
  }

  // Runs on the I/O thread. transfer.get() goes to libcurl as write and private data; the object
  // keeps its address when the unique_ptr moves into `running`.
  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = curl().easy_init();
    if (!easy) {
      HttpResponse response;
      response.error = "could not create a transfer";
      complete(*transfer, std::move(response));
      return;
    }
    const HttpRequest& request = transfer->request;
    transfer->easy = easy;
    curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms));
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms));
    // An empty string asks for every encoding this libcurl supports, which it then decodes itself.
    curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    for (const auto& header : request.headers) transfer->header_list = curl().slist_append(transfer->header_list, header.c_str());
    // Keep libcurl from sending "Expect: 100-continue" and waiting on it for large bodies.
    transfer->header_list = curl().slist_append(transfer->header_list, "Expect:");
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    // GET sends no body. POST uses CURLOPT_POST, and any other method is sent as a custom verb.
    // Every non-GET sends the Transfer's own body, which lives as long as the transfer.
    if (request.method == "POST") {
      curl().easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET") {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request.body.data());
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request.body.size()));
    }
    curl().multi_add_handle(multi, easy);
    running.emplace(easy, std::move(transfer));
  }

  // Posts the completion to the core thread; it runs only if nobody cancelled the id meanwhile.
  void complete(Transfer& transfer, HttpResponse response) {
    // `done` is moved out so the Transfer can be freed right after. The lambda holds `self`, so
    // Impl outlives the client until the posted task has run.
    auto done = std::move(transfer.done);
    HttpRequestId id = transfer.id;
    auto self = self_ref.lock();
    if (!self) return;
    scheduler.post([self, id, done = std::move(done), response = std::move(response)]() mutable {
      if (self->take_live(id)) done(std::move(response));
    });
  }

  // The status must be read before release() frees the easy handle. A too-large body reports its
  // own message instead of libcurl's write error.
  void finish(CURLMsg* message) {
    auto found = running.find(message->easy_handle);
    if (found == running.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    HttpResponse response;
    CURLcode code = message->data.result;
    if (code == CURLE_OK) {
      curl().easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.status);
      response.body = std::move(transfer->response_body);
    } else {
      response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      response.error = transfer->too_large ? "the answer was too large" : curl().easy_strerror(code);
    }
    release(*transfer);
    complete(*transfer, std::move(response));
  }

  // The queues are swapped out under the lock, so libcurl runs without it. A request started and
  // cancelled in the same round is never started, and a running one that is cancelled is released
  // with no completion. multi_poll waits up to 1000 ms or until multi_wakeup.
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
      curl().multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message);
      }
      curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at stop are freed without completions.
    for (auto& entry : running) release(*entry.second);
    running.clear();
  }

  // Weak, so Impl does not own itself; complete() turns it into a strong reference for each post.
  std::weak_ptr<Impl> self_ref;
};

// self_ref is set before the thread starts. The thread holds a raw pointer, which stays valid
// because the destructor joins before impl_ is released.
HttpClient::HttpClient(Scheduler& scheduler) : impl_(std::make_shared<Impl>(scheduler)) {
  impl_->self_ref = impl_;
  // Without the network library every request fails with the reason, as an unreachable host would.
  if (!curl().loaded) return;
  impl_->multi = curl().multi_init();
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

// Clearing `live` first drops completions already posted to the core thread. Without a multi
// handle no thread was started, so there is nothing to wake or join.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->live.clear();
  }
  if (!impl_->multi) return;
  curl().multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
  curl().multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

// The id is taken and marked live even when libcurl is missing. The failure then arrives through a
// posted completion, just like a network error would.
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
    if (impl_->multi) impl_->to_start.push_back(std::move(transfer));
  }
  if (!impl_->multi) {
    HttpResponse response;
    response.error = curl().problem.empty() ? "the network library could not start" : curl().problem;
    impl_->complete(*transfer, std::move(response));
    return id;
  }
  curl().multi_wakeup(impl_->multi);
  return id;
}

// An id missing from `live` was never issued, already completed or already cancelled, and nothing
// happens. If its answer was already posted, take_live() then fails and the callback is dropped.
void HttpClient::cancel(HttpRequestId id) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->live.erase(id) == 0) return;
    impl_->to_cancel.insert(id);
  }
  if (impl_->multi) curl().multi_wakeup(impl_->multi);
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

// One client per Services, made on the first call and kept in the services' state.
HttpClient& client(Services& services) {
  auto& state = services.state<ClientState>();
  if (!state.client) state.client = std::make_unique<HttpClient>(services.scheduler());
  return *state.client;
}

}  // namespace ivra::http
