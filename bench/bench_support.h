// What the benches that talk to a double share: starting the double built next to them, and
// waiting for the end of the step a sign-in starts in the background.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::bench {

// A double started by start_double; stopped when this goes.
struct Double {
  pid_t pid = -1;
  std::string origin;
  Double() = default;
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;
  ~Double() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts bin/`name` (built next to this program) with `args` and takes the origin it prints on
// its first line ("listening <origin>"). False when it is not built or does not say where it is.
inline bool start_double(Double& d, const std::string& name, const std::vector<std::string>& args) {
  auto binary = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  if (!std::filesystem::exists(binary)) return false;
  std::vector<std::string> words = {binary.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return false;
  d.pid = fork();
  if (d.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.rfind("listening ", 0) != 0) return false;
  d.origin = line.substr(10);
  return true;
}

// The end of the profile-and-sync step that a sign-in starts ("account.profileChanged"). Set
// `listener()` as the event listener before the sign-in; wait() returns once the step ended.
class SignInSettled {
 public:
  std::function<void(const std::string&, const nlohmann::json&)> listener() const {
    return [settled = settled_, fired = std::make_shared<bool>(false)](const std::string& type, const nlohmann::json&) {
      if (type != "account.profileChanged" || *fired) return;
      *fired = true;
      settled->set_value();
    };
  }
  void wait() { future_.wait(); }

 private:
  std::shared_ptr<std::promise<void>> settled_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = settled_->get_future();
};

}  // namespace ivra::bench
