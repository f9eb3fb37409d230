/*
 * Puts the pairing question to the own user and turns both answers into one outcome. The
 * question's sender is parked in the shared AntwortPlatz slot for whoever delivers the answer,
 * while this coroutine waits at the receiving end. Each side writes its own answer before it reads
 * the other's, so neither computer waits for the other to begin.
 */
#include "kopplung/bestaetigung.h"

#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/schlafen.h"
#include "proto/rahmen.h"

namespace fennik::kopplung {

using plattform::laufzeit::mit_frist;
using proto::Nachricht;

namespace {

// The own user's answer until `ende`; a withdrawn question or no answer is no.
asio::awaitable<bool> antwort_abwarten(plattform::laufzeit::Einmalempfaenger<bool> empfaenger,
                                       std::chrono::steady_clock::time_point ende) {
  const auto rest = ende - std::chrono::steady_clock::now();
  if (rest <= Dauer::zero()) co_return false;
  auto r = co_await mit_frist(rest, empfaenger.empfangen());
  co_return r && *r;
}

}  // namespace

asio::awaitable<std::optional<EndeGrund>> kopplung_bestaetigen(std::shared_ptr<KoppelMelder> melder,
                                                               std::shared_ptr<AntwortPlatz> antwort_sender,
                                                               std::string name,
                                                               plattform::quic::SendeHaelfte& senden,
                                                               plattform::quic::EmpfangsHaelfte& empfangen,
                                                               KoppelFristen fristen) {
  const auto antwort_ende = std::chrono::steady_clock::now() + fristen.antwort;
  auto [sender, empfaenger] = plattform::laufzeit::einmalkanal<bool>();
  {
    // An older question's sender is dropped: that exchange sees a no.
    std::optional<plattform::laufzeit::Einmalsender<bool>> alt;
    // alt is declared before the lock and so destroyed after it: the old sender goes away with the
    // slot already free again.
    std::lock_guard sperre(antwort_sender->sperre);
    alt = std::move(antwort_sender->sender);
    antwort_sender->sender.emplace(std::move(sender));
  }
  // Reported only once the slot is filled, so an answer given at once finds its sender.
  melder->koppeln_melden(KoppelEreignis{KoppelEreignis::Frage{name}});

  const bool ja = co_await antwort_abwarten(std::move(empfaenger), antwort_ende);

  const Nachricht antwort = Nachricht::KoppelAntwort{ja};
  auto geschrieben = co_await proto::nachricht_schreiben(senden, antwort);
  if (!geschrieben) co_return EndeGrund::Verbindung;

  if (!ja) {
    // Gives the peer time to read the no before the caller ends the stream.
    co_await plattform::laufzeit::schlafen(fristen.nein_pause);
    co_return EndeGrund::AbgebrochenHier;
  }

  // This limit starts only after the own yes was sent, so the time the own user took to decide is
  // not taken from the peer's.
  auto gelesen = co_await mit_frist(fristen.gegenseite, proto::nachricht_lesen(empfangen, proto::KURZ_MAX));
  if (!gelesen) co_return EndeGrund::Verbindung;
  const auto* dort = gelesen->als<Nachricht::KoppelAntwort>();
  if (!dort) co_return EndeGrund::Verbindung;
  if (!dort->ja) co_return EndeGrund::Abgelehnt;
  co_return std::nullopt;
}

}  // namespace fennik::kopplung
