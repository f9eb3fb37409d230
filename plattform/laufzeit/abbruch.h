#pragma once
// Abbruch: a cancellation token.
//
//   Abbruch abschaltung;                  // new, not cancelled
//   Abbruch fuer_aufgabe = abschaltung;   // a clone: same token, cancelled together
//   abschaltung.abbrechen();              // from any thread; again is harmless
//   if (fuer_aufgabe.abgebrochen()) ...   // query without waiting
//   co_await fuer_aufgabe.warten();       // ends once cancelled (at once if it is)
//
// In a race (Asio's awaitable operators; run the task on a strand, see
// Laufzeit::ausfuehrer):
//   using namespace asio::experimental::awaitable_operators;
//   auto r = co_await (abbruch.warten() || nachricht_lesen(strom));
//   if (r.index() == 0) ... cancelled; the read was cancelled and awaited
//   else std::get<1>(r) is the read's result.
// The losing side is cancelled through Asio and awaited before the race ends.

#include <memory>

#include <asio/awaitable.hpp>

#include "plattform/laufzeit/warteraum.h"

namespace fennik::plattform::laufzeit {

class Abbruch {
 public:
  Abbruch();

  void abbrechen();
  bool abgebrochen() const;
  // Cancelled through Asio itself (the losing side of `||`), the wait ends
  // with asio::system_error(operation_aborted); inside `||` that is not seen.
  asio::awaitable<void> warten() const;

 private:
  struct Zustand;
  std::shared_ptr<Zustand> z_;
};

}  // namespace fennik::plattform::laufzeit
