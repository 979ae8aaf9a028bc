#pragma once
// Errors are values: functions return std::expected<T, E>, where E is the error type of the
// operation and E::message() gives the user-facing text. Exceptions never cross a module boundary.
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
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

namespace detail {
template <class V, class G>
std::expected<V, G> expected_base(const std::expected<V, G>&);
// The std::expected a type is or derives from (a Result).
template <class R>
using expected_base_t = decltype(expected_base(std::declval<const std::remove_cvref_t<R>&>()));
template <class R>
concept is_expected = requires {
  typename expected_base_t<R>;
};
}  // namespace detail

// The result of every fallible call: std::expected that may not be dropped unread.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}        // NOLINT: the same value
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}  // NOLINT

  // A bool result never takes another kind of result for its value: std::expected would read that
  // result's truth as the value and drop its error, so a failure would pass as `false`.
  template <class R>
  requires(std::is_same_v<std::remove_cv_t<T>, bool>&& detail::is_expected<R> &&
           !std::is_base_of_v<std::expected<T, E>, std::remove_cvref_t<R>>) Result(R&&)
  = delete;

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
