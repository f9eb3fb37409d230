/*
 * Carries a function's outcome back to its caller as one object that is either a success or a
 * failure, never both. The caller asks ok() first and then reads the matching side; reading the
 * other one trips an assert. The form for void has no value to carry, so it keeps just an error or
 * its absence.
 */
#pragma once
// Results as values: `Ergebnis<T>` holds either a T or a `Fehler`.
//
//   Ergebnis<int> lesen();            return 5;  or  return Fehler::text("…");
//   Ergebnis<> schreiben();           return {}; or  return fehler;
//   auto r = lesen(); if (!r) return r.fehler();  use *r.

#include <cassert>
#include <utility>
#include <optional>
#include <type_traits>
#include <variant>

#include "plattform/fehler/fehler.h"

namespace fennik {

template <class T = void>
class [[nodiscard]] Ergebnis {
 public:
  Ergebnis(T wert) : v_(std::in_place_index<0>, std::move(wert)) {}
  Ergebnis(Fehler fehler) : v_(std::in_place_index<1>, std::move(fehler)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Fehler> &&
             !std::is_same_v<std::remove_cvref_t<U>, Ergebnis>)
  Ergebnis(U&& wert) : v_(std::in_place_index<0>, std::forward<U>(wert)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& wert() & { assert(ok()); return std::get<0>(v_); }
  const T& wert() const& { assert(ok()); return std::get<0>(v_); }
  // Gives a reference into the expiring object, so take the result by value: `auto x = *lesen();`
  // moves the T out, while `auto&& x` would dangle after the statement.
  T&& wert() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return wert(); }
  const T& operator*() const& { return wert(); }
  T&& operator*() && { return std::move(*this).wert(); }
  T* operator->() { return &wert(); }
  const T* operator->() const { return &wert(); }

  const Fehler& fehler() const& { assert(!ok()); return std::get<1>(v_); }
  Fehler&& fehler() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  // Told apart by index, not by type: 0 is the value, 1 the error.
  std::variant<T, Fehler> v_;
};

template <>
class [[nodiscard]] Ergebnis<void> {
 public:
  Ergebnis() = default;
  Ergebnis(Fehler fehler) : f_(std::in_place, std::move(fehler)) {}

  bool ok() const { return !f_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Fehler& fehler() const& { assert(!ok()); return *f_; }
  Fehler&& fehler() && { assert(!ok()); return std::move(*f_); }

 private:
  // Empty means success, so a default-constructed result is ok().
  std::optional<Fehler> f_;
};

}  // namespace fennik
