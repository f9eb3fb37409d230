#pragma once
// AlsErgebnis<T>: the result type of mit_frist and auf_pool for an operation
// that yields T: T itself when it is an Ergebnis already, else Ergebnis<T>
// (Ergebnis<> for void).

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::laufzeit {

namespace detail {
template <class T>
struct AlsErgebnisForm {
  using Typ = Ergebnis<T>;
};
template <class U>
struct AlsErgebnisForm<Ergebnis<U>> {
  using Typ = Ergebnis<U>;
};
}  // namespace detail

template <class T>
using AlsErgebnis = typename detail::AlsErgebnisForm<T>::Typ;

}  // namespace fennik::plattform::laufzeit
