// The one failure-as-value type of the provider: a value or an English text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvane_ep {

// A failure text; constructing a Result from it makes a failed Result.
struct Failure {
  std::string text;
  explicit Failure(std::string t) : text(std::move(t)) {}
};

inline Failure fail(std::string text) { return Failure(std::move(text)); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_); }
  Failure failure() const { return Failure(error()); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), error_(std::move(f.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Failure failure() const { return Failure(error_); }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

inline Status success() { return Status(); }

}  // namespace korvane_ep

// Propagates a failed Result out of the enclosing function.
#define KORVANE_TRY(expr)                                      \
  do {                                                         \
    auto&& korvane_try_r_ = (expr);                            \
    if (!korvane_try_r_.ok()) return korvane_try_r_.failure(); \
  } while (0)

// Binds the value of a Result or propagates its failure.
#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)
#define KORVANE_ASSIGN(decl, expr) \
  KORVANE_ASSIGN_IMPL(KORVANE_CONCAT(korvane_r_, __LINE__), decl, expr)
#define KORVANE_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                         \
  if (!tmp.ok()) return tmp.failure();       \
  decl = std::move(tmp).value()
