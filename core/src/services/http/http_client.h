// HTTP(S) requests for the cloud clients. One I/O thread per client drives every transfer with
// libcurl's multi interface; completions run on the core thread through the Scheduler. TLS peers
// are always verified, redirects are not followed and only http and https are spoken. The layer
// logs nothing: request bodies carry tokens and the person's words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ivra {
class Scheduler;
class Services;
}

namespace ivra::http {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  int64_t connect_timeout_ms = 10000;
  int64_t total_timeout_ms = 60000;
  // When set, the body is handed over piece by piece as it arrives, on the I/O thread, with the
  // response status known so far, instead of being collected into HttpResponse::body. Returning
  // false ends the transfer as a failure. It must not block and must not touch core state.
  std::function<bool(long status, const char* data, size_t size)> on_data;
};

struct HttpResponse {
  long status = 0;        // HTTP status; 0 when no response arrived
  std::string body;
  std::string error;      // transport failure ("" when a response arrived)
  bool timed_out = false; // the transport gave up on its own time-out
  bool transport_ok() const { return error.empty(); }
};

using HttpRequestId = uint64_t;
using HttpCompletion = std::function<void(HttpResponse)>;

class HttpClient {
 public:
  // `scheduler` must outlive this client; completions are posted to it.
  explicit HttpClient(Scheduler& scheduler);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Stops the I/O thread and joins it; transfers in flight are abandoned and their completions
  // never run.
  ~HttpClient();

  // Starts a request; `done` runs once on the core thread unless the request is cancelled first.
  HttpRequestId send(HttpRequest request, HttpCompletion done);
  // Abandons a request; its completion will not run. Unknown or finished ids are ignored.
  void cancel(HttpRequestId id);
  // Transfers started and not yet completed or cancelled (for tests and diagnostics).
  size_t in_flight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The client of this core, made on first use.
HttpClient& client(Services& services);

}  // namespace ivra::http
