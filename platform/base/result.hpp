/*
 * Carries success or failure as a return value. fail() wraps an error in Unexpected, which
 * converts implicitly into a Result of whatever value type the function returns. Callers test ok()
 * before they touch either side.
 */
#pragma once
// Errors are values. A `Result<T>` holds either the value or the error text
// that names the failed step ("relay publish: connection refused"). Nothing
// here throws across a task boundary.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvorstine {

template <class E>
struct Unexpected {
  E error;
};

// The error side of a result: `return fail("decrypt: " + cause);`
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
// Chosen over the template for string literals, so the error owns its text instead of keeping a
// pointer.
inline Unexpected<std::string> fail(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  // The alternative is picked by index, not type, so a Result<std::string> with text on both sides
  // stays unambiguous.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires std::is_constructible_v<E, U>
  Result(Unexpected<U> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Reading the wrong side trips the assert; with NDEBUG defined, std::get throws
  // std::bad_variant_access instead.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag replaces the variant. A default-constructed object means success,
// which is what `return {};` gives.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
    requires std::is_constructible_v<E, U>
  Result(Unexpected<U> err) : err_(E(std::move(err.error))), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  // Exists on success too, so E must be default-constructible; failed_ alone decides the outcome.
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace halvorstine
