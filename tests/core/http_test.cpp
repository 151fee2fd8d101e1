/*
 * Runs HttpClient against a local cloud double. A request's completion callback runs on the core
 * thread. send_and_wait blocks the test thread on a promise that this callback fulfils. The
 * fixture skips the test when the double is unavailable and opens a fresh core each time. The
 * tests check that HTTP status codes arrive as answers, transport failures and timeouts as errors
 * with status 0, and that cancelled or abandoned requests never call back.
 */
#include "services/http/http_client.h"

#include <gtest/gtest.h>

#include <future>

#include "cloud_double_test_support.h"

namespace ivra::http {
namespace {

using testing_support::CloudDouble;
using testing_support::open_test_core;

// Sends one request and waits for its completion (which runs on the core thread).
HttpResponse send_and_wait(HttpClient& client, HttpRequest request) {
  // Shared so that the copy of the callback held by the client keeps the promise alive.
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](HttpResponse response) { promise->set_value(std::move(response)); });
  // Blocks until the callback runs, so it is only used for requests that will complete.
  return future.get();
}

std::string delayed_callable_url(const CloudDouble& cloud) {
  return cloud.origin() + "/" + CloudDouble::kProject + "/us-central1/ivraGenerateMainChatReply";
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    core_ = open_test_core();
  }
  CloudDouble cloud_;
  std::unique_ptr<Core> core_;
};

TEST_F(Http, PostsABodyAndReadsTheAnswerOnTheCoreThread) {
  HttpClient client(*core_);
  HttpRequest request;
  request.method = "POST";
  request.url = delayed_callable_url(cloud_);
  request.headers = {"Content-Type: application/json"};
  request.body = R"({"data": {"messages": []}})";
  HttpResponse response = send_and_wait(client, request);
  EXPECT_TRUE(response.transport_ok()) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(Json::parse(response.body)["result"].contains("text"));

  request.body = "{}";
  HttpResponse refused = send_and_wait(client, request);
  EXPECT_TRUE(refused.transport_ok());
  // An HTTP 400 still counts as transport_ok, and with both requests done none is left in flight.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(Http, TransportFailuresTimeOutsAndForeignSchemesAreErrorsNotAnswers) {
  HttpClient client(*core_);
  // Each call to this callable now waits 1500 ms, far beyond the slow request's 300 ms total
  // timeout.
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"delayMs", 1500}});
  struct Case {
    const char* name;
    HttpRequest request;
    bool timed_out;
  };
  auto request_to = [](std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
  };
  HttpRequest slow = request_to(delayed_callable_url(cloud_));
  slow.method = "POST";
  slow.body = R"({"data": {}})";
  slow.total_timeout_ms = 300;
  // Only the slow request should set timed_out. A refused connection and a file URL fail without a
  // timeout.
  const Case cases[] = {
      {"nothing listens", request_to("http://127.0.0.1:1/"), false},
      {"too slow", slow, true},
      {"not http", request_to("file:///etc/hostname"), false},
  };
  for (const auto& c : cases) {
    HttpResponse response = send_and_wait(client, c.request);
    EXPECT_FALSE(response.transport_ok()) << c.name;
    EXPECT_EQ(response.status, 0) << c.name;
    EXPECT_EQ(response.timed_out, c.timed_out) << c.name;
  }
}

TEST_F(Http, ACancelledRequestNeverCompletesAndClosingWithTransfersInFlightIsSafe) {
  // A 500 ms delay keeps both requests unfinished while cancel runs and while the client goes out
  // of scope.
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"delayMs", 500}});
  auto completions = std::make_shared<std::atomic<int>>(0);
  HttpRequest request;
  request.method = "POST";
  request.url = delayed_callable_url(cloud_);
  request.body = R"({"data": {"messages": []}})";
  {
    HttpClient client(*core_);
    HttpRequestId cancelled = client.send(request, [completions](HttpResponse) { ++*completions; });
    client.cancel(cancelled);
    client.cancel(cancelled);  // a second cancel is harmless
    EXPECT_EQ(client.in_flight(), 0u);
    // One more left running when the client goes away.
    client.send(request, [completions](HttpResponse) { ++*completions; });
    // Gives the second request time to start before the client is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Waits past the 500 ms delay, so any completion that was going to run would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The core is still alive and runs other work; neither completion ran.
  EXPECT_EQ(core_->call_and_wait("store.getItem", Json::array({"missing"}))["result"], nullptr);
  EXPECT_EQ(completions->load(), 0);
}

}  // namespace
}  // namespace ivra::http
