// The double's document database and file storage, speaking the public REST/JSON shapes of the
// real services on loopback and keeping their data in SQLite:
//   GET  /v1/projects/{p}/databases/(default)/documents/{path}[?transaction=T]
//   POST /v1/projects/{p}/databases/(default)/documents:commit            {writes, transaction?}
//   POST /v1/projects/{p}/databases/(default)/documents[/{parent}]:runQuery {structuredQuery, transaction?}
//   POST /v1/projects/{p}/databases/(default)/documents:beginTransaction  {options}
//   POST /v1/projects/{p}/databases/(default)/documents:rollback          {transaction}
//   POST /v0/b/{bucket}/o?name={object}        raw upload
//   GET  /v0/b/{bucket}/o/{object}[?alt=media&token=T]
// Writes are applied atomically per commit; a transaction whose reads changed before its commit
// is refused with ABORTED (optimistic contention). Every access goes through double_rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
}

namespace ivra::cloud_double {

struct DoubleOptions;

// Who sent a request: `rejected` when it carried a token that is unknown or expired.
struct Caller {
  bool rejected = false;
  std::optional<std::string> uid;
};
using Authenticate = std::function<Caller(const httplib::Request&)>;

class DocumentService {
 public:
  virtual ~DocumentService() = default;
  // Forgets every document, transaction and stored object (and the counts below).
  virtual void reset() = 0;
  // How many document requests arrived since the start or the last reset:
  // {"get", "commit", "runQuery", "writes", "documentsRead"}.
  virtual nlohmann::json counts() = 0;
};

// Adds the document and storage routes; the returned object owns their state.
std::shared_ptr<DocumentService> install_document_routes(httplib::Server& server, const DoubleOptions& options,
                                                         Authenticate authenticate);

}  // namespace ivra::cloud_double
