#pragma once
// Einmalkanal: a one-shot channel carrying one value from a sender to a
// receiver.
//
//   auto [sender, empfaenger] = einmalkanal<bool>();
//   sender.senden(true);                 // from any thread; at most once
//   Ergebnis<bool> r = co_await empfaenger.empfangen();
//
// Both ends are move-only. The receiver gets the value, or an error with
// `als<KanalGeschlossen>()` when the sender was dropped without sending
// (that error also comes for every receive after the value was taken).
// senden() gives false when the receiver is gone: the value is dropped.
// With a time limit:
//   auto r = co_await mit_frist(300s, empfaenger.empfangen());
//   // r: the value, KanalGeschlossen, or IoArt::Zeitablauf
// A receive that was cancelled (time limit, lost race) leaves a value that
// arrives later in the channel for the next receive.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/warteraum.h"

namespace fennik::plattform::laufzeit {

// The error of a receive whose sender was dropped without a value.
struct KanalGeschlossen {};

template <class T>
class Einmalsender;
template <class T>
class Einmalempfaenger;

namespace detail {

template <class T>
struct Einmalzustand : Warteraum {
  std::optional<T> wert;
  bool sender_weg = false;
  bool empfaenger_weg = false;
  bool bereit() const { return wert.has_value() || sender_weg; }
  bool nehmen() const { return bereit(); }
};

}  // namespace detail

template <class T>
std::pair<Einmalsender<T>, Einmalempfaenger<T>> einmalkanal();

template <class T>
class Einmalsender {
 public:
  Einmalsender(Einmalsender&& andere) noexcept = default;
  Einmalsender& operator=(Einmalsender&& andere) noexcept {
    if (this != &andere) {
      schliessen();
      z_ = std::move(andere.z_);
    }
    return *this;
  }
  ~Einmalsender() { schliessen(); }

  // Sends the value; afterwards this sender is spent. False when the
  // receiver is gone or this sender was spent already.
  bool senden(T wert) {
    if (!z_) return false;
    auto z = std::move(z_);
    std::shared_ptr<detail::Platz> wartender;
    bool angekommen;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      angekommen = !z->empfaenger_weg;
      if (angekommen) z->wert.emplace(std::move(wert));
      z->sender_weg = true;
      wartender = z->einen_nehmen();
    }
    detail::aufwecken(wartender);
    return angekommen;
  }

 private:
  friend std::pair<Einmalsender<T>, Einmalempfaenger<T>> einmalkanal<T>();
  explicit Einmalsender(std::shared_ptr<detail::Einmalzustand<T>> z) : z_(std::move(z)) {}

  void schliessen() {
    if (!z_) return;
    std::shared_ptr<detail::Platz> wartender;
    {
      std::lock_guard<std::mutex> sperre(z_->m);
      z_->sender_weg = true;
      wartender = z_->einen_nehmen();
    }
    detail::aufwecken(wartender);
    z_.reset();
  }

  std::shared_ptr<detail::Einmalzustand<T>> z_;
};

template <class T>
class Einmalempfaenger {
 public:
  Einmalempfaenger(Einmalempfaenger&& andere) noexcept = default;
  Einmalempfaenger& operator=(Einmalempfaenger&& andere) noexcept {
    if (this != &andere) {
      loslassen();
      z_ = std::move(andere.z_);
    }
    return *this;
  }
  ~Einmalempfaenger() { loslassen(); }

  // Cancelled through Asio it ends with asio::system_error(operation_aborted).
  asio::awaitable<Ergebnis<T>> empfangen() { return empfangen_in(z_); }

 private:
  friend std::pair<Einmalsender<T>, Einmalempfaenger<T>> einmalkanal<T>();
  explicit Einmalempfaenger(std::shared_ptr<detail::Einmalzustand<T>> z) : z_(std::move(z)) {}

  static asio::awaitable<Ergebnis<T>> empfangen_in(std::shared_ptr<detail::Einmalzustand<T>> z) {
    if (!z) co_return geschlossen();
    co_await detail::warten_bis(z);
    std::optional<T> wert;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      wert.swap(z->wert);
    }
    if (!wert) co_return geschlossen();
    co_return Ergebnis<T>(std::move(*wert));
  }

  static Fehler geschlossen() { return Fehler::eigen(KanalGeschlossen{}, "Kanal geschlossen"); }

  void loslassen() {
    if (!z_) return;
    std::optional<T> verworfen;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> sperre(z_->m);
      z_->empfaenger_weg = true;
      verworfen.swap(z_->wert);
    }
    z_.reset();
  }

  std::shared_ptr<detail::Einmalzustand<T>> z_;
};

template <class T>
std::pair<Einmalsender<T>, Einmalempfaenger<T>> einmalkanal() {
  auto z = std::make_shared<detail::Einmalzustand<T>>();
  return {Einmalsender<T>(z), Einmalempfaenger<T>(z)};
}

}  // namespace fennik::plattform::laufzeit
