// ivra-model-double [--port N] [--test-control]
// An OpenAI-compatible chat-completions stand-in on 127.0.0.1, scripted by tests (README.md).
// The first line printed is "listening http://127.0.0.1:<port>".
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The answer text whenever the consumed answer has neither chunks nor text, including when no
// scripted answer matched.
constexpr const char* kDefaultReply = "I am here with you. What feels most important right now?";

// Shared by every handler through a shared_ptr and guarded by `mutex`. `answers` is the queue of
// scripted replies consumed by chat completions. `requests` logs each completion's body and
// Authorization header, and `model_lists` counts GET /v1/models calls, both reported by
// /__control/requests.
struct State {
  std::mutex mutex;
  std::deque<Json> answers;
  std::vector<Json> requests;
  std::vector<std::string> models = {"double-small", "double-large"};
  // Any value other than 200 makes /v1/models answer with that status and an error body instead of
  // the list.
  int models_status = 200;
  int model_lists = 0;
};

httplib::Server* g_server = nullptr;
void stop(int) {
  if (g_server) g_server->stop();
}

// Non-positive delays return at once, so absent delay fields (0) cost nothing.
void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The pieces of a scripted answer: its chunks, or its text as one piece, or the fixed reply.
std::vector<std::string> pieces_of(const Json& answer) {
  // Non-string chunks are skipped. An empty chunks array yields no pieces, giving an empty
  // non-streamed message or a stream with only the closing event.
  std::vector<std::string> pieces;
  if (answer.contains("chunks") && answer["chunks"].is_array()) {
    for (const auto& chunk : answer["chunks"]) {
      if (chunk.is_string()) pieces.push_back(chunk.get<std::string>());
    }
    return pieces;
  }
  if (answer.contains("text") && answer["text"].is_string()) {
    pieces.push_back(answer["text"].get<std::string>());
    return pieces;
  }
  // The fixed reply, a word at a time.
  std::string text = kDefaultReply, word;
  // Each space stays at the end of its word, so the pieces join back to exactly kDefaultReply: "I
  // ", "am ", …, "now?".
  for (char c : text) {
    word += c;
    if (c == ' ') {
      pieces.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) pieces.push_back(word);
  return pieces;
}

// One server-sent event; only the first chunk of a stream carries the role "assistant".
std::string chunk_event(const std::string& model, const std::string& content, bool first) {
  Json delta = Json::object();
  if (first) delta["role"] = "assistant";
  delta["content"] = content;
  Json chunk = {{"id", "chatcmpl-double"},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

void install(httplib::Server& server, std::shared_ptr<State> state, bool test_control) {
  server.Get("/v1/models", [state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    // Counted before the status check, so scripted failures are counted too.
    state->model_lists += 1;
    if (state->models_status != 200) {
      res.status = state->models_status;
      res.set_content(R"({"error":{"message":"scripted failure"}})", "application/json");
      return;
    }
    Json data = Json::array();
    for (const auto& id : state->models) data.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "double"}});
    res.set_content(Json{{"object", "list"}, {"data", data}}.dump(), "application/json");
  });

  server.Post("/v1/chat/completions", [state](const httplib::Request& req, httplib::Response& res) {
    // Parsed without exceptions; a malformed body is logged as its raw string and then rejected
    // with 400.
    Json body = Json::parse(req.body, nullptr, false);
    Json answer = Json::object();
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(Json{{"body", body.is_discarded() ? Json(req.body) : body},
                                     {"authorization", req.get_header_value("Authorization")}});
      // The first queued answer whose "when" (if it has one) occurs in the request.
      for (auto it = state->answers.begin(); it != state->answers.end(); ++it) {
        // An answer with "when" matches only if that string occurs anywhere in the raw request
        // body. The first match is removed from the queue even when the request is rejected below.
        if (it->contains("when") && (*it)["when"].is_string() &&
            req.body.find((*it)["when"].get<std::string>()) == std::string::npos) {
          continue;
        }
        answer = *it;
        state->answers.erase(it);
        break;
      }
    }
    if (body.is_discarded() || !body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"messages is required"}})", "application/json");
      return;
    }
    // The delay applies before scripted failures as well, e.g. {"delayMs":500,"status":503} waits
    // half a second and then answers 503.
    sleep_ms(answer.value("delayMs", 0));
    if (answer.contains("status")) {
      res.status = answer["status"].get<int>();
      res.set_content(R"({"error":{"message":"scripted failure"}})", "application/json");
      return;
    }
    std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "double-small";
    auto pieces = pieces_of(answer);
    // Streams only when "stream" is the boolean true; a missing or other-typed value gives one
    // JSON reply.
    bool stream = body.value("stream", false) == true;
    if (!stream) {
      std::string text;
      for (const auto& piece : pieces) text += piece;
      Json whole = {{"id", "chatcmpl-double"},
                    {"object", "chat.completion"},
                    {"model", model},
                    {"choices", Json::array({Json{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", text}}},
                                                  {"finish_reason", "stop"}}})}};
      res.set_content(whole.dump(), "application/json");
      return;
    }
    int64_t chunk_delay = answer.value("chunkDelayMs", 0);
    int fail_after = answer.value("failAfterChunks", -1);
    int hang_after = answer.value("hangAfterChunks", -1);
    // The provider lambda is not mutable and is called once per chunk, so the number of pieces
    // sent lives behind a shared_ptr that each call reads and advances.
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [pieces, model, chunk_delay, fail_after, hang_after, sent](size_t, httplib::DataSink& sink) {
          size_t index = *sent;
          // Checked before failAfterChunks, so with both set to 2 the stream sends two pieces and
          // then goes silent. The wait polls every 20 ms for at most about 60 seconds.
          if (hang_after >= 0 && index == static_cast<size_t>(hang_after)) {
            // Silent but open, until the client goes away.
            for (int waited = 0; waited < 60000 && sink.is_writable(); waited += 20) sleep_ms(20);
            return false;
          }
          // E.g. failAfterChunks 1 sends piece 0, then ends without the closing chunk or [DONE].
          if (fail_after >= 0 && index == static_cast<size_t>(fail_after)) return false;  // connection dropped
          if (index < pieces.size()) {
            // The delay sits between pieces, not before the first, so n pieces take about (n − 1)
            // × chunkDelayMs.
            if (index > 0) sleep_ms(chunk_delay);
            std::string event = chunk_event(model, pieces[index], index == 0);
            *sent = index + 1;
            return sink.write(event.data(), event.size());
          }
          // After the last piece comes a final chunk with an empty delta and finish_reason "stop",
          // then the [DONE] sentinel, and done() ends the chunked body.
          Json last = {{"id", "chatcmpl-double"},
                       {"object", "chat.completion.chunk"},
                       {"model", model},
                       {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
          std::string closing = "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
          sink.write(closing.data(), closing.size());
          sink.done();
          return true;
        });
  });

  // Without --test-control, nothing can be queued, so every completion gets the fixed reply.
  if (!test_control) return;
  server.Post("/__control/script", [state](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(state->mutex);
    // Non-object entries become text answers: "hi" turns into {"text":"hi"}. New answers go after
    // any still queued.
    for (const auto& answer : body["answers"]) state->answers.push_back(answer.is_object() ? answer : Json{{"text", answer}});
    res.set_content("{}", "application/json");
  });
  server.Post("/__control/models", [state](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(state->mutex);
    // Omitting "models" keeps the current list, but "status" defaults to 200, so each call also
    // clears a scripted failure unless it repeats it.
    if (body.contains("models") && body["models"].is_array()) {
      state->models.clear();
      for (const auto& id : body["models"]) {
        if (id.is_string()) state->models.push_back(id.get<std::string>());
      }
    }
    state->models_status = body.value("status", 200);
    res.set_content("{}", "application/json");
  });
  server.Get("/__control/requests", [state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    res.set_content(Json{{"requests", state->requests}, {"models", state->model_lists}}.dump(), "application/json");
  });
  // Restores the values State starts with, so one process can serve several tests.
  server.Post("/__control/reset", [state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mutex);
    state->answers.clear();
    state->requests.clear();
    state->models = {"double-small", "double-large"};
    state->models_status = 200;
    state->model_lists = 0;
    res.set_content("{}", "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool test_control = false;
  // Flags are read one at a time; --port consumes the next argument, and any other argument prints
  // usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--test-control") {
      test_control = true;
    } else if (flag == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ivra-model-double [--port N] [--test-control]\n");
      return 2;
    }
  }
  httplib::Server server;
  install(server, std::make_shared<State>(), test_control);
  // Port 0 asks for any free loopback port. A failed bind of either kind leaves the port
  // non-positive and exits with 1.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "ivra-model-double: could not bind a loopback port\n");
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  // Printed and flushed only after a successful bind, so a test reading this line can connect at
  // once. listen_after_bind then blocks until a signal calls stop().
  std::printf("listening http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
