#pragma once
// Errors are values: functions return std::expected<T, E>, where E is the error type of the
// operation and E::message() gives the user-facing text. Exceptions never cross a module boundary.
#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace common {

template <class E>
concept ErrorValue = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// A plain error carrying its text, for operations whose failures need no further structure.
struct Error {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

// The result of every fallible call: std::expected that may not be dropped unread.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}        // NOLINT: the same value
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}  // NOLINT

  // Two results compare as the expected values they are (std::expected's own comparison with
  // "some other type" would otherwise take the derived type for a value).
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

// The one propagation macro: the value of a successful std::expected (void for expected<void>),
// or a return of its error from the enclosing function, which returns an expected whose error
// type the error converts to.
//   auto n = DORV_TRY(parse(text));
//   DORV_TRY(check(record));
#define DORV_TRY(...)                                                                   \
  ({                                                                                    \
    auto&& dorv_try_result_ = (__VA_ARGS__);                                            \
    if (!dorv_try_result_) return std::unexpected(std::move(dorv_try_result_).error()); \
    std::move(dorv_try_result_).value();                                                \
  })

// Shorthand for returning a plain error.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace common
