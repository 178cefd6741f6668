#pragma once
// One error convention for the whole launcher: a fallible operation returns its value or one
// complete, user-facing sentence. Raw library errors are mapped to sentences before they get here.

#include <string>
#include <utility>
#include <variant>

// A failure sentence on its way into any Result<T>: `return fail("Sentence.");`
struct Failure {
  std::string sentence;
};

inline Failure fail(std::string sentence) { return Failure{std::move(sentence)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor): `return value;` is the point
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT(google-explicit-constructor): `return fail(...)`

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The sentence of a failed result; empty for a success.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).sentence;
  }
  // Passes the failure on to a Result of another type: `if (!r) return r.failure();`
  Failure failure() const { return Failure{error()}; }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.sentence)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Failure failure() const { return Failure{error_}; }

 private:
  std::string error_;
  bool failed_ = false;
};
