#pragma once

// How host code fails. A failure the user should read is an `Error`: its
// what() is one line without the program's name, and it carries the exit code
// the command line ends with. A check that may turn something down without
// that being exceptional returns a `Result`: the value, or the reason it was
// refused (one line for the user). Error codes (PF_Err) stay at the plug-in
// boundary, where the host calls the effect or the effect calls a suite. A
// caller's programming mistake (a request that is wrong in itself) is a
// std::invalid_argument.

#include <cassert>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvanel::host {

// exitCode: what effect-host ends with (1 for bad input or a failed step, 2
// for a bad command line).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int exitCode = 1)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// Why a Result was refused; converts to a Result of any type.
struct Refusal {
  std::string reason;
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Refusal refusal) : reason_(std::move(refusal.reason)) { assert(!reason_.empty()); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Empty when ok.
  const std::string& reason() const { return reason_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The value, or the reason thrown as an Error.
  T valueOrThrow(int exitCode = 1) && {
    if (!ok()) throw Error(reason_, exitCode);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::string reason_;
};

// A check with nothing to return but its verdict: `return {};` passes.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Refusal refusal) : reason_(std::move(refusal.reason)) { assert(!reason_.empty()); }

  bool ok() const { return reason_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& reason() const { return reason_; }

  void orThrow(int exitCode = 1) const {
    if (!ok()) throw Error(reason_, exitCode);
  }

 private:
  std::string reason_;
};

}  // namespace sorvanel::host
