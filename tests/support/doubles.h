// The local doubles (of the cloud and of the model) as child processes, for the tests and the
// benches alike: each prints "listening http://127.0.0.1:<port>" on its first line and is stopped
// with the object that started it. And the signal a sign-in's background step gives when it ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::doubles {

// A test double started as a child process: it prints "listening http://127.0.0.1:<port>" on its
// first line; the process is killed when this goes away. origin() is empty (and why() says so)
// when it could not be started.
class DoubleProcess {
 public:
  DoubleProcess(const std::string& binary, const std::string& name, std::vector<std::string> args,
                const std::string& binary_variable) {
    if (binary.empty()) {
      why_ = "the " + name + " is not built (set " + binary_variable + ")";
      return;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    if (line.rfind("listening http://127.0.0.1:", 0) != 0) {
      why_ = "the " + name + " did not start: " + line;
      return;
    }
    origin_ = line.substr(std::string("listening ").size());
  }
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;
  ~DoubleProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& origin() const { return origin_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string origin_;
  std::string why_;
};

// The end of the profile-and-sync step that a sign-in starts in the background
// ("account.profileChanged"). Set listener() as the event listener before the sign-in.
class SignInSettledSignal {
 public:
  std::function<void(const std::string&, const nlohmann::json&)> listener() const {
    return [settled = settled_, fired = std::make_shared<bool>(false)](const std::string& type, const nlohmann::json&) {
      if (type != "account.profileChanged" || *fired) return;
      *fired = true;
      settled->set_value();
    };
  }
  // True when the step ended within `limit`.
  bool wait_for(std::chrono::seconds limit) { return future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> settled_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = settled_->get_future();
};

}  // namespace ivra::doubles
