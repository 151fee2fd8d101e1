// Starts the model double (an OpenAI-compatible stand-in) on an ephemeral loopback port and talks
// to its control endpoints. The double is found through IVRA_MODEL_DOUBLE_BIN or next to the test
// program; when it is absent, the tests that need it are skipped with a message saying so.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cloud_double_test_support.h"

namespace ivra::testing_support {

inline std::string model_double_binary() {
  if (const char* path = std::getenv("IVRA_MODEL_DOUBLE_BIN"); path && *path) return path;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  auto candidate = self.parent_path() / "ivra-model-double";
  return std::filesystem::exists(candidate) ? candidate.string() : "";
}

class ModelDouble {
 public:
  ModelDouble()
      : process_(model_double_binary(), "model double", {"--test-control"}, "IVRA_MODEL_DOUBLE_BIN"),
        origin_(process_.origin()),
        why_(process_.why()) {}
  ModelDouble(const ModelDouble&) = delete;
  ModelDouble& operator=(const ModelDouble&) = delete;

  bool ok() const { return !origin_.empty(); }
  const std::string& why() const { return why_; }
  // The base address a client is given ("http://127.0.0.1:<port>/v1").
  std::string base() const { return origin_ + "/v1"; }

  void script(const Json& answers) const {
    ASSERT_EQ(plain_request("POST", origin_ + "/__control/script", Json{{"answers", answers}}.dump()).status, 200);
  }
  void steer_models(const Json& how) const {
    ASSERT_EQ(plain_request("POST", origin_ + "/__control/models", how.dump()).status, 200);
  }
  // The chat requests received so far: [{body, authorization}].
  Json requests() const { return Json::parse(plain_request("GET", origin_ + "/__control/requests").body)["requests"]; }

 private:
  DoubleProcess process_;
  std::string origin_;
  std::string why_;
};

#define IVRA_REQUIRE_MODEL_DOUBLE(double_process) \
  if (!(double_process).ok()) GTEST_SKIP() << (double_process).why()

}  // namespace ivra::testing_support
