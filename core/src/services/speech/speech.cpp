/*
 * Runs the system's command-line speech tools on behalf of the core's speech operations.
 * SystemSpeech chooses its tool once, from PATH, when it is built. It lists voices by running that
 * tool with a listing option and reading the table it prints. It speaks by starting the tool with
 * the text piped to its standard input. Only one utterance is tracked: speak first stops the
 * previous one, and a detached thread reaps each started tool and sets a shared flag that stop
 * checks before it signals. The synthesizer is kept in the Services state and is built on first
 * use unless one was installed.
 */
#include "services/speech/speech.h"
#include "runtime/json_limits.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

extern char** environ;

namespace ivra::speech {

namespace {

// The first executable named `name` on PATH, or "".
std::string find_tool(const std::string& name) {
  // With PATH unset, "/usr/bin:/bin" is searched; the first folder holding an executable of that
  // name wins.
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry such as the one in "/usr/bin::/bin" is skipped rather than read as the
    // current folder.
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts `argv` with `input` on its standard input and its output discarded (or captured into
// `output` when given, waiting for the end). Returns the child's id, or -1.
pid_t run_tool(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  // A tool that ends before reading its input must not take the application down with SIGPIPE.
  static const bool ignore_broken_pipes = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The static initialiser runs once per process, so SIGPIPE is ignored for the whole
    // application from the first call on.
    return true;
  }();
  (void)ignore_broken_pipes;
  // The output pipe stays {-1, -1} when nothing is captured, so the later closes are guarded by
  // `output`.
  int in_pipe[2];
  int out_pipe[2] = {-1, -1};
  // Both pipes are close-on-exec, so the child keeps only the ends that are duplicated onto its
  // standard streams.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the input pipe as its standard input, which is how text reaches the tool
  // without being passed as an argument.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // args[0] must be a full path, because posix_spawn does not search PATH; find_tool supplies such
  // a path.
  pid_t pid = -1;
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (output) ::close(out_pipe[1]);
  // On failure the parent's remaining ends are closed and no child exists to reap.
  if (failed != 0) {
    ::close(in_pipe[1]);
    if (output) ::close(out_pipe[0]);
    return -1;
  }
  // A reply is short; the pipe buffer takes it whole, so this write does not wait for the tool.
  size_t written = 0;
  // A write that fails or returns 0 stops the loop early; the tool then gets whatever part was
  // written.
  while (written < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  // Only the capturing path waits for the child; without `output` the caller owns the returned id
  // and must reap it.
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    ::close(out_pipe[0]);
    ::waitpid(pid, nullptr, 0);
  }
  return pid;
}

// Splits on any run of whitespace, so "a  b\tc" gives three words.
std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> words;
  std::stringstream stream(line);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

// Tracks at most one running tool through current_ and finished_; current_ is -1 when nothing is
// spoken.
class SystemSpeech final : public SpeechSynthesizer {
 public:
  // espeak-ng is looked up only when spd-say is absent, so at most one of the two paths is ever
  // set.
  SystemSpeech() {
    dispatcher_ = find_tool("spd-say");
    if (dispatcher_.empty()) espeak_ = find_tool("espeak-ng");
  }
  // Destroying the synthesizer ends any speech still running.
  ~SystemSpeech() override { stop(); }

  bool available() const override { return !dispatcher_.empty() || !espeak_.empty(); }

  // A failed listing yields an empty list rather than an error.
  std::vector<Voice> voices() override {
    std::vector<Voice> list;
    std::string output;
    if (!dispatcher_.empty()) {
      // spd-say -L prints the synthesis voices as a table.
      if (run_tool({dispatcher_, "-L"}, "", &output) < 0) return list;
      // "NAME LANGUAGE VARIANT" rows under a heading row.
      std::stringstream lines(output);
      std::string line;
      bool heading = true;
      while (std::getline(lines, line)) {
        auto words = split_blanks(line);
        if (heading) {
          heading = false;
          continue;
        }
        // The first column serves as both identifier and name, because this table has no separate
        // display name.
        if (words.size() >= 2) list.push_back(Voice{words[0], words[0], words[1]});
      }
    } else if (!espeak_.empty()) {
      // In the fallback, the table printed by espeak-ng --voices is read instead.
      if (run_tool({espeak_, "--voices"}, "", &output) < 0) return list;
      // "Pty Language Age/Gender VoiceName File Other" rows under a heading row.
      std::stringstream lines(output);
      std::string line;
      bool heading = true;
      while (std::getline(lines, line)) {
        auto words = split_blanks(line);
        if (heading) {
          heading = false;
          continue;
        }
        // Indices follow the heading: 1 is the language, 3 the voice name, 4 the file. The file
        // column becomes the identifier passed later to -v, and rows with fewer than five words
        // are dropped.
        if (words.size() >= 5) list.push_back(Voice{words[4], words[3], words[1]});
      }
    }
    return list;
  }

  // stop runs first, so a new reply never overlaps the one before it.
  Status speak(const std::string& text, const std::string& voiceId) override {
    stop();
    if (!available()) return Status::Unavailable("Speech is not available on this computer.");
    std::vector<std::string> argv;
    if (!dispatcher_.empty()) {
      // With -e, spd-say reads the text from standard input; -y selects the voice.
      argv = {dispatcher_, "-e"};
      if (!voiceId.empty()) argv.insert(argv.end(), {"-y", voiceId});
    } else {
      // With --stdin, espeak-ng reads the text from standard input; -v selects the voice.
      argv = {espeak_, "--stdin"};
      if (!voiceId.empty()) argv.insert(argv.end(), {"-v", voiceId});
    }
    pid_t pid = run_tool(argv, text, nullptr);
    if (pid < 0) return Status::Unavailable("Speech could not start.");
    // Each utterance gets its own flag, so a reaper that finishes late can never mark a newer
    // utterance as done.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    current_ = pid;
    finished_ = finished;
    // Reaps the tool when it ends, so no finished child lingers.
    std::thread([pid, finished] {
      ::waitpid(pid, nullptr, 0);
      // Set only after waitpid has reaped the child, so stop never signals an id that may already
      // belong to another process.
      finished->store(true);
    }).detach();
    return Status::Ok();
  }

  void stop() override {
    // SIGTERM is sent only while the tracked tool has not yet been reaped.
    if (current_ > 0 && finished_ && !finished_->load()) ::kill(current_, SIGTERM);
    // Also asks the speech dispatcher to cancel through spd-say -C, whenever something was
    // started.
    if (!dispatcher_.empty() && current_ > 0) run_tool({dispatcher_, "-C"}, "", nullptr);
    current_ = -1;
    finished_.reset();
  }

 private:
  std::string dispatcher_;
  std::string espeak_;
  pid_t current_ = -1;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Per-core holder for the synthesizer, kept in Services state so that each core has its own.
struct SpeechState {
  std::shared_ptr<SpeechSynthesizer> synthesizer;
};

}  // namespace

// Builds the system synthesizer on the first call unless one was installed before it.
SpeechSynthesizer& speechSynthesizer(Services& services) {
  auto& state = services.state<SpeechState>();
  if (!state.synthesizer) state.synthesizer = std::make_shared<SystemSpeech>();
  return *state.synthesizer;
}

// Replaces the synthesizer that later calls will return, for example one installed by a test.
void installSpeechSynthesizer(Services& services, std::shared_ptr<SpeechSynthesizer> synthesizer) {
  services.state<SpeechState>().synthesizer = std::move(synthesizer);
}

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("conversation.listSpeechVoices", [](Services& s, const Json&) -> Result<Json> {
    Json list = Json::array();
    for (const auto& voice : speechSynthesizer(s).voices()) {
      list.push_back(Json{{"identifier", voice.identifier}, {"name", voice.name}, {"language", voice.language}});
    }
    return list;
  });
  ops.add("conversation.speakText", [](Services& s, const Json& p) -> Result<Json> {
    // Argument 0 is the text and argument 1 the voice identifier; both default to "", the default
    // voice.
    Args args(p);
    IVRA_TRY_STATUS(speechSynthesizer(s).speak(args.string_or(0, ""), args.string_or(1, "")));
    return Json(nullptr);
  });
  ops.add("conversation.stopSpeaking", [](Services& s, const Json&) -> Result<Json> {
    speechSynthesizer(s).stop();
    return Json(nullptr);
  });
}

}  // namespace ivra::speech
