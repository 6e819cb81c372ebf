#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

// The one shape for "a value, or the text of why there is none", in the spirit of
// std::expected<T, std::string>, which is C++23: the tree is built as C++20. Errors are
// values here: nothing on the scrape path throws.
namespace vux {

// The error side, made with fail("...") and turned into any Result.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

namespace detail {
// Taking the value of a failure is a fault in the caller, never an outcome to handle:
// the process ends at once, naming the error it ignored, rather than read a value that
// is not there.
[[noreturn]] inline void noValue(const std::string& error) {
  const std::string line = "vux::Result: value() of a failure: " + error + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure f) : error_(std::move(f.text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value. Checked: on a failure the process aborts (see detail::noValue).
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  // Why there is no value; empty when ok(). A temporary hands its text over.
  const std::string& error() const& { return error_; }
  std::string error() && { return std::move(error_); }

 private:
  T& checked() {
    if (!value_) detail::noValue(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) detail::noValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  std::string error_;
};

// Success, or the text of a failure, for work that has nothing to hand back.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return error_; }
  std::string error() && { return std::move(error_); }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace vux
