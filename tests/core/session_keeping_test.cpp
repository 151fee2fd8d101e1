// Where the sign-in session is kept: in the desktop's secret service, on a private D-Bus session
// bus with a keyring daemon started by the test, and never in the data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud_double_test_support.h"

namespace ivra {
namespace {

namespace fs = std::filesystem;
using testing_support::CloudDouble;
using testing_support::ScopedEnvironment;

// Returns the first executable copy of the named program found in /usr/bin, /bin or
// /usr/local/bin, or an empty string when there is none; callers treat empty as not installed.
std::string find_program(const char* name) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// A child process; `input` is written to its standard input, which is then closed. Its first
// output line is kept when asked.
struct Child {
  // Stays -1 when a pipe cannot be made, so the destructor then has no process to stop.
  pid_t pid = -1;
  std::string first_line;
  // argv[0] must be a full path because execv does no PATH search; with read_line set, the
  // constructor blocks until the child's first line arrives or its output closes.
  Child(std::vector<std::string> argv, const std::string& input, bool read_line) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
    pid = fork();
    // In the child, the pipe ends become standard input and output, and all four original
    // descriptors are closed so that each end closes fully once the other side closes its copy.
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails; 127 is the usual exit status for a command that could not
      // be run.
      _exit(127);
    }
    // Closing the write end after the single write gives the child end of file on its input, which
    // a daemon reading a password from standard input needs before it goes on.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);
    // Reads one byte at a time so nothing past the first newline is taken from the pipe; the
    // newline itself is not kept.
    if (read_line) {
      char c;
      while (read(out_pipe[0], &c, 1) == 1 && c != '\n') first_line += c;
    }
    close(out_pipe[0]);
  }
  // SIGTERM and then waitpid, so the child has exited and been reaped before the next test starts.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A session bus of our own with an unlocked keyring daemon serving the secret service on it.
class PrivateKeyring {
 public:
  // Any failure leaves ready_ false with a reason in why_ for the test to skip with. HOME and the
  // XDG folders point into a per-process temporary folder before either daemon starts, so both
  // daemons inherit them and nothing touches the real keyring.
  explicit PrivateKeyring(ScopedEnvironment& environment) {
    std::string bus = find_program("dbus-daemon");
    std::string keyring = find_program("gnome-keyring-daemon");
    if (bus.empty() || keyring.empty()) {
      why_ = "dbus-daemon or gnome-keyring-daemon is not installed (scripts/install-deps.sh installs them)";
      return;
    }
    home_ = fs::temp_directory_path() / ("ivra-keyring-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "run");
    // The runtime folder is made owner-only (0700).
    fs::permissions(home_ / "run", fs::perms::owner_all);
    environment.set("HOME", home_.string());
    environment.set("XDG_DATA_HOME", (home_ / "data").string());
    environment.set("XDG_RUNTIME_DIR", (home_ / "run").string());
    // --print-address=1 writes the bus address to standard output, and that first line becomes
    // DBUS_SESSION_BUS_ADDRESS for the keyring daemon and the core.
    bus_ = std::make_unique<Child>(std::vector<std::string>{bus, "--session", "--nofork", "--print-address=1"}, "", true);
    if (bus_->first_line.empty()) {
      why_ = "the private session bus did not start";
      return;
    }
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus_->first_line);
    environment.unset("IVRA_CREDENTIAL_STORE");
    // With --unlock, the daemon reads the keyring password from standard input, which is why
    // "ivra-test" is passed as the child's input.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{keyring, "--foreground", "--unlock", "--components=secrets"}, "ivra-test", false);
    // The daemon answers once it owns its name on the bus.
    for (int i = 0; i < 50 && !fs::exists(home_ / "data" / "keyrings" / "login.keyring"); ++i) {
      // Checks up to 50 times, 100 ms apart (about five seconds), for login.keyring under
      // XDG_DATA_HOME.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = fs::exists(home_ / "data" / "keyrings" / "login.keyring");
    if (!ready_) why_ = "the keyring daemon did not start";
  }
  // The keyring daemon is stopped before the bus it serves, and the folder is removed only after
  // both have exited.
  ~PrivateKeyring() {
    keyring_.reset();
    bus_.reset();
    fs::remove_all(home_);
  }
  bool ok() const { return ready_; }
  const std::string& why() const { return why_; }

 private:
  fs::path home_;
  std::unique_ptr<Child> bus_, keyring_;
  bool ready_ = false;
  std::string why_;
};

// Each call opens a fresh core on the same folder; the tests use this to stand for a restart of
// the app.
std::unique_ptr<Core> open_in(const fs::path& folder) {
  return Core::open(CoreOptions{.data_dir = folder.string(), .environment = std::make_unique<Environment>(1767225600000, 7)})
      .value();
}

// The auth state once the stored session has been looked up.
Json settled_state(Core& core) {
  // Asks up to 100 times, 50 ms apart, and returns the last answer even if it still says
  // initializing.
  Json state;
  for (int i = 0; i < 100; ++i) {
    state = core.call_and_wait("account.getAuthState", Json::array())["result"];
    if (state["initializing"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return state;
}

// Every byte of every file under the folder.
std::string everything_in(const fs::path& folder) {
  std::string all;
  // Only regular files are read, nested folders included, so a substring search covers every byte
  // the core wrote.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

class SessionKeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only cleared here, not created.
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    folder_ = fs::temp_directory_path() / ("ivra-session-" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  CloudDouble cloud_;
  ScopedEnvironment environment_;
  fs::path folder_;
};

TEST_F(SessionKeeping, TheSecretServiceKeepsTheSessionAcrossARestartAndTheDataFolderNoSecret) {
  // Built after SetUp so that its HOME, XDG and bus settings replace those already in environment_
  // for the rest of the test.
  PrivateKeyring keyring(environment_);
  if (!keyring.ok()) GTEST_SKIP() << keyring.why();
  std::string uid;
  {
    auto core = open_in(folder_);
    Json answer = core->call_and_wait("account.signUpWithEmail",
                                      Json::array({{{"email", "kept@example.com"}, {"password", "long enough"}}}))["result"];
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    uid = answer["user"]["uid"];
    EXPECT_EQ(core->call_and_wait("account.getAccountAccessSetup", Json::array({""}))["result"]["sessionKeeping"],
              "secret_service");
  }
  // Read after the first core has closed, so anything it wrote on shutdown is searched too.
  std::string stored = everything_in(folder_);
  EXPECT_EQ(stored.find("double-"), std::string::npos) << "a token was written to the data folder";
  EXPECT_EQ(stored.find("refreshToken"), std::string::npos);
  {
    auto core = open_in(folder_);
    Json state = settled_state(*core);
    EXPECT_EQ(state["user"]["uid"], uid) << state.dump();  // not asked again
    EXPECT_EQ(core->call_and_wait("account.signOut", Json::array())["result"]["ok"], true);
  }
  {
    auto core = open_in(folder_);
    EXPECT_EQ(settled_state(*core)["user"], nullptr);  // signing out cleared the keyring entry
  }
  // Another data folder on the same desktop has a session of its own.
  fs::path other = folder_ / "other";
  {
    // Signs in again in folder_, so the check below shows that a session stored for one data
    // folder is not found from another, here a subfolder of it.
    auto core = open_in(folder_);
    ASSERT_EQ(core->call_and_wait("account.signInWithEmail",
                                  Json::array({{{"email", "kept@example.com"}, {"password", "long enough"}}}))["result"]["ok"],
              true);
  }
  {
    auto core = open_in(other);
    EXPECT_EQ(settled_state(*core)["user"], nullptr);
  }
}

TEST_F(SessionKeeping, WithoutASecretServiceTheSessionLivesInMemoryOnlyAndSaysSo) {
  // With no bus address, the core has no secret service to reach and must report memory as its
  // session keeping.
  environment_.unset("IVRA_CREDENTIAL_STORE");
  environment_.unset("DBUS_SESSION_BUS_ADDRESS");
  {
    auto core = open_in(folder_);
    ASSERT_EQ(core->call_and_wait("account.signUpWithEmail",
                                  Json::array({{{"email", "memory@example.com"}, {"password", "long enough"}}}))["result"]["ok"],
              true);
    EXPECT_EQ(core->call_and_wait("account.getAccountAccessSetup", Json::array({""}))["result"]["sessionKeeping"], "memory");
  }
  EXPECT_EQ(everything_in(folder_).find("double-"), std::string::npos);
  // A new core on the same folder has no user, because the session was held only by the closed
  // core.
  auto core = open_in(folder_);
  EXPECT_EQ(settled_state(*core)["user"], nullptr);
}

}  // namespace
}  // namespace ivra
