// Errors as values. A Status carries a code and a human-readable message; Result<T> is either a
// value or a non-ok Status. Nothing in the core throws across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ivra {

enum class StatusCode {
  kOk,
  kNotFound,
  kInvalidArgument,
  kCorruption,
  kIOError,
  kUnavailable,
  kTimeout,
  kPermissionDenied,
  kInternal,
};

class Status {
 public:
  Status() = default;

  static Status Ok() { return {}; }
  static Status NotFound(std::string message) { return {StatusCode::kNotFound, std::move(message)}; }
  static Status InvalidArgument(std::string message) {
    return {StatusCode::kInvalidArgument, std::move(message)};
  }
  static Status Corruption(std::string message) { return {StatusCode::kCorruption, std::move(message)}; }
  static Status IOError(std::string message) { return {StatusCode::kIOError, std::move(message)}; }
  static Status Unavailable(std::string message) { return {StatusCode::kUnavailable, std::move(message)}; }
  static Status Timeout(std::string message) { return {StatusCode::kTimeout, std::move(message)}; }
  static Status PermissionDenied(std::string message) {
    return {StatusCode::kPermissionDenied, std::move(message)};
  }
  static Status Internal(std::string message) { return {StatusCode::kInternal, std::move(message)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  // Lets IVRA_TRY_STATUS take a Status and a Result alike.
  const Status& status() const { return *this; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // Stable lower-case name of the code, used on the bridge ("not_found", "io_error" ...).
  const char* code_name() const;

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

template <typename T>
class Result {
 public:
  Result(T value) : data_(std::move(value)) {}  // NOLINT: implicit by design, like ErrorOr.
  Result(Status status) : data_(std::move(status)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(data_); }
  const T& value() const& { return std::get<T>(data_); }
  T& value() & { return std::get<T>(data_); }
  T&& value() && { return std::get<T>(std::move(data_)); }
  // The error of a failed result; Status::Ok() for a value.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(data_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> data_;
};

}  // namespace ivra

// Returns early with the error of a failed Status or Result expression.
#define IVRA_TRY_STATUS(expr)            \
  do {                                   \
    auto ivra_try_status_ = (expr);      \
    if (!ivra_try_status_.ok()) return ivra_try_status_.status(); \
  } while (0)
