// The application's error value: a chain of messages, the outermost context first.
// It prints on one line as "top: cause: deeper cause".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace parlivo {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error as the cause of a new top message.
  Error context(std::string message) const & {
    Error e(*this);
    e.chain_.insert(e.chain_.begin(), std::move(message));
    return e;
  }
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // The top message alone.
  const std::string &message() const { return chain_.front(); }
  // Every message, the top first.
  const std::vector<std::string> &chain() const { return chain_; }
  // The one-line form: the top message, then each cause after ": ".
  std::string to_string() const;

  bool operator==(const Error &) const = default;

 private:
  std::vector<std::string> chain_;
};

// Builds an error from the system's text for an errno value, such as
// "No such file or directory (os error 2)".
Error os_error(int errnum);

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { assert(ok()); return std::get<0>(v_); }
  const T &value() const & { assert(ok()); return std::get<0>(v_); }
  T &&value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  const Error &error() const & { assert(!ok()); return std::get<1>(v_); }
  Error &&error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context message to the error, if any.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error &error() const & { assert(!ok()); return *error_; }
  Error &&error() && { assert(!ok()); return std::move(*error_); }

  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*error_).context(std::move(message));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace parlivo
