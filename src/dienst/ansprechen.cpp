/*
 * Carries one request to a partner and brings back its verdict: connect by id, open a stream, send
 * a greeting with the request, read one short answer, close. On the way the outcome is noted in
 * the service's contact records, both for a partner that answered and for one that could not be
 * reached. The functions at the end use this exchange for notices whose outcome they do not pass
 * on.
 */
#include "dienst/ansprechen.h"

#include "dienst/zustandszugriffe.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"

namespace fennik::dienst {

using plattform::laufzeit::mit_frist;

// The arguments are taken by value because a coroutine can outlive its caller's variables; the
// shared pointer keeps the service alive across the waits.
asio::awaitable<Ergebnis<netz::Verbindung>> partner_verbinden(std::shared_ptr<Dienst> dienst, std::string partner_id) {
  // An id that is no readable key ends here, before anything is dialled. For partner_ansprechen
  // this counts as a failed contact like any other.
  auto schluessel = netz::Endpunkt::kennung_lesen(partner_id);
  if (!schluessel) co_return std::move(schluessel).fehler();
  // No address hints: the endpoint finds the partner by its key.
  std::vector<asio::ip::udp::endpoint> hinweise;
  co_return co_await mit_frist(VERBINDEN_FRIST, dienst->endpunkt.verbinden(*schluessel, std::move(hinweise), netz::ALPN_ABGLEICH));
}

// Three outcomes: an error when no usable answer came, an empty optional when the partner
// accepted, a reason when it refused. A refusal is thus a successful result, and callers must look
// inside it.
asio::awaitable<Ergebnis<std::optional<proto::Grund>>> partner_ansprechen(std::shared_ptr<Dienst> dienst,
                                                                          std::string partner_id,
                                                                          proto::Anliegen anliegen) {
  // No connection or no answer: the partner is not reachable now.
  const auto versucht = dienst->uhr();
  // Used for each failure up to the reading of the answer. It passes on the time taken before the
  // dial, so a long time-out does not make the attempt look more recent than it was.
  const auto gescheitert = [&](Fehler f) {
    kontakt_fehlgeschlagen(*dienst, partner_id, versucht);
    return f;
  };
  auto verbindung = co_await partner_verbinden(dienst, partner_id);
  if (!verbindung) co_return gescheitert(std::move(verbindung).fehler());
  auto strom = co_await verbindung->strom_oeffnen();
  if (!strom) co_return gescheitert(std::move(strom).fehler());

  proto::Nachricht::Gruss gruss;
  {
    // The block ends the lock before the next co_await: held across a suspension, it would block
    // other users of the settings and might be released on another thread.
    std::lock_guard sperre(dienst->speicher_sperre);
    gruss.name = dienst->speicher.name;
  }
  gruss.anliegen = std::move(anliegen);
  if (auto r = co_await proto::nachricht_schreiben(strom->senden, gruss); !r) co_return gescheitert(std::move(r).fehler());

  auto antwort = co_await mit_frist(ANTWORT_FRIST, proto::nachricht_lesen(strom->empfangen, proto::KURZ_MAX));
  if (!antwort) co_return gescheitert(std::move(antwort).fehler());
  // One exchange per connection: with the answer read, nothing more is expected on it.
  verbindung->schliessen(0, "ende");

  if (const auto* w = antwort->als<proto::Nachricht::Willkommen>()) {
    kontakt_vermerken(*dienst, partner_id, w->name);
    co_return std::optional<proto::Grund>{};
  }
  // A refusal also proves that the partner was reached, so it is noted as a contact; it brings no
  // name, hence the nullopt.
  if (const auto* a = antwort->als<proto::Nachricht::Abgelehnt>()) {
    kontakt_vermerken(*dienst, partner_id, std::nullopt);
    co_return std::optional<proto::Grund>{a->grund};
  }
  // The partner did answer, only with a message that fits neither case, so neither a contact nor a
  // failed one is noted.
  co_return Fehler::text("unerwartet");
}

// One attempt without a retry; an unreachable partner shows only in the contact records.
asio::awaitable<void> entkopplung_mitteilen(std::shared_ptr<Dienst> dienst, std::string partner_id) {
  proto::Anliegen anliegen = proto::Anliegen::Entkoppelt{};
  (void)co_await partner_ansprechen(dienst, partner_id, std::move(anliegen));
}

asio::awaitable<void> absage_mitteilen(std::shared_ptr<Dienst> dienst, std::string ordner_id, std::string partner_id) {
  proto::Anliegen anliegen = proto::Anliegen::Absage{ordner_id};
  (void)co_await partner_ansprechen(dienst, partner_id, std::move(anliegen));
}

// Goes through the partners one after another, so an unreachable one delays those behind it but
// does not keep them from being told.
asio::awaitable<void> absagen_mitteilen(std::shared_ptr<Dienst> dienst, std::string ordner_id,
                                        std::vector<std::string> partner_ids) {
  for (const auto& id : partner_ids) {
    // Built anew in each round, because the call below moves it away.
    proto::Anliegen anliegen = proto::Anliegen::Absage{ordner_id};
    (void)co_await partner_ansprechen(dienst, id, std::move(anliegen));
  }
}

}  // namespace fennik::dienst
