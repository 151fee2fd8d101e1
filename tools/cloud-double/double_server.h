// The double's HTTP surface on loopback: the authentication REST endpoints, the callable
// functions with canned answers, the document database and file storage (double_documents.h)
// under the security rules of double_rules.h, and /__control endpoints through which a test
// steers them.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace ivra::cloud_double {

struct DoubleOptions {
  std::string database = ":memory:";
  std::string api_key;     // when set, requests must carry this key; otherwise any non-empty key
  std::string project_id;  // when set, callables of other projects are not found
  // The /__control endpoints (scripted answers, request log, reset) exist only when a test asks
  // for them with --test-control; otherwise nobody can steer or read the double from outside.
  bool test_control = false;
};

// Adds every route to `server`. The returned object owns the double's state and must outlive it.
std::shared_ptr<void> install_routes(httplib::Server& server, const DoubleOptions& options);

}  // namespace ivra::cloud_double
