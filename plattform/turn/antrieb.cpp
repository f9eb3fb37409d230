/*
 * Links a TURN client to a clock, a timer and the owner's callbacks. Calls pass the client the
 * current time, then weiter() carries out what it left behind: datagrams are sent, events reported
 * and one timer set for its next deadline. When the timer fires, takt() and weiter() run again,
 * which keeps the cycle going. Payload for a peer goes straight from packing to the send callback.
 */
#include "plattform/turn/antrieb.h"

#include <utility>

namespace fennik::plattform::turn {

namespace {
Zeit jetzt() { return std::chrono::steady_clock::now(); }
}  // namespace

Antrieb::Antrieb(asio::any_io_executor ausfuehrer, KlientEinstellungen einstellungen, Senden senden, Melden melden)
    : wecker_(std::move(ausfuehrer)),
      klient_(std::move(einstellungen)),
      senden_(std::move(senden)),
      melden_(std::move(melden)) {}

std::shared_ptr<Antrieb> Antrieb::erstellen(asio::any_io_executor ausfuehrer, KlientEinstellungen einstellungen,
                                            Senden senden, Melden melden) {
  // The constructor is private, out of reach of std::make_shared; weiter() needs shared ownership
  // for weak_from_this().
  return std::shared_ptr<Antrieb>(
      new Antrieb(std::move(ausfuehrer), std::move(einstellungen), std::move(senden), std::move(melden)));
}

void Antrieb::starten() {
  beendet_ = false;
  klient_.starten(jetzt());
  weiter();
}

void Antrieb::beenden() {
  klient_.beenden(jetzt());
  // Set before weiter(), so that the give-back is still sent but no timer is set again.
  beendet_ = true;
  weiter();
}

void Antrieb::erlauben(const asio::ip::address& peer) {
  klient_.erlauben(peer, jetzt());
  weiter();
}

std::optional<Klient::Daten> Antrieb::empfangen(std::span<const std::uint8_t> datagramm) {
  auto daten = klient_.empfangen(datagramm, jetzt());
  if (!daten) weiter();  // Data indications change nothing else
  return daten;
}

bool Antrieb::senden(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast) {
  if (!klient_.einpacken(an, nutzlast, puffer_)) return false;
  // The next call reuses puffer_, so a callback that sends later must copy the bytes.
  senden_(puffer_, klient_.server());
  return true;
}

void Antrieb::weiter() {
  for (const auto& d : klient_.ausgang_nehmen()) senden_(d, klient_.server());
  for (const auto& e : klient_.ereignisse_nehmen()) melden_(e);
  // After the close only the give-back is left: it goes out once, unrepeated.
  auto frist = beendet_ ? std::nullopt : klient_.naechste_frist();
  if (frist == gestellt_) return;
  gestellt_ = frist;
  wecker_.cancel();
  if (!frist) return;
  wecker_.expires_at(*frist);
  wecker_.async_wait([schwach = weak_from_this(), frist](std::error_code fehler) {
    auto selbst = schwach.lock();
    // A cancelled wait may already be queued as a success, so its own deadline is compared with
    // the one now set.
    if (fehler || !selbst || selbst->gestellt_ != frist) return;
    // Cleared first, or weiter() would take an unchanged deadline as already set and leave no
    // timer running.
    selbst->gestellt_.reset();
    selbst->klient_.takt(jetzt());
    selbst->weiter();
  });
}

}  // namespace fennik::plattform::turn
