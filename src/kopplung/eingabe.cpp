#include "kopplung/eingabe.h"

#include <utility>
#include <variant>

#include <asio/strand.hpp>

#include "code/codeschluessel.h"
#include "code/handschlag.h"
#include "kopplung/abschluss.h"
#include "dienst/zustandszugriffe.h"
#include "kopplung/bestaetigung.h"
#include "netz/endpunktbindung.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"

namespace fennik::kopplung {

using plattform::laufzeit::mit_frist;
using proto::Nachricht;

namespace {

// Dial, greet, read the offer, confirm; the outcome of the attempt.
asio::awaitable<KoppelErgebnis> koppeln_versuchen(std::shared_ptr<KoppelMelder> melder,
                                                  std::shared_ptr<AntwortPlatz> antwort_sender,
                                                  std::shared_ptr<dienst::Dienst> dienst, code::Verbindungscode code,
                                                  KoppelFristen fristen) {
  const std::string eigener_name = dienst::einstellungen_lesen(*dienst).name;
  const auto ziel = code::code_id_ableiten(code.kennung);
  const auto eigene_id = dienst->endpunkt.id();

  Nachricht::Hallo hallo;
  hallo.version = proto::PROTOKOLLVERSION;
  hallo.art = proto::HalloArt::Koppeln;
  hallo.pruefung = code.pruefung;
  hallo.name = eigener_name;
  hallo.fortsetzen = false;
  // Dialled from the service endpoint: the offerer learns this computer's id
  // from the connection.
  auto waehlen = code::code_waehlen(dienst->endpunkt, ziel, std::move(hallo), proto::KURZ_MAX,
                                    code::WaehlFristen{fristen.waehlen, fristen.angebot});
  auto gewaehlt = co_await std::move(waehlen);
  if (const auto* grund = std::get_if<EndeGrund>(&gewaehlt)) co_return *grund;
  auto& anruf = std::get<code::Anruf>(gewaehlt);
  auto& verbindung = anruf.verbindung;
  auto& strom = anruf.steuer;
  const auto* angebot = anruf.antwort.als<Nachricht::KoppelAngebot>();
  if (!angebot) co_return EndeGrund::Verbindung;
  auto peer_id = netz::Endpunkt::kennung_lesen(angebot->id);
  if (!peer_id) co_return EndeGrund::Sonst;
  // A computer never pairs with itself (it typed its own code).
  if (*peer_id == eigene_id) co_return EndeGrund::Sonst;
  std::string peer_name = pfad::name_bereinigen(angebot->name);

  auto bestaetigt =
      co_await kopplung_bestaetigen(melder, antwort_sender, peer_name, strom.senden, strom.empfangen, fristen);
  (void)strom.senden.beenden();
  // The offerer closes; how, or whether in time, does not matter.
  (void)co_await mit_frist(fristen.schliessen, verbindung.geschlossen());
  if (bestaetigt) co_return *bestaetigt;
  Gekoppelt peer{std::move(peer_name), *peer_id};
  co_return peer;
}

}  // namespace

bool kopplung_eingeben(std::shared_ptr<KoppelMelder> melder, std::shared_ptr<AntwortPlatz> antwort_sender,
                       std::shared_ptr<dienst::Dienst> dienst, std::string_view code_text, KoppelFristen fristen) {
  auto code = code::code_lesen(code_text);
  if (!code) return false;
  const auto ausfuehrer = dienst->ausfuehrer;
  plattform::laufzeit::aufgabe_starten(
      asio::make_strand(ausfuehrer),
      kopplung_verbinden(std::move(melder), std::move(antwort_sender), std::move(dienst), std::move(*code), fristen),
      "kopplung_verbinden");
  return true;
}

asio::awaitable<void> kopplung_verbinden(std::shared_ptr<KoppelMelder> melder,
                                         std::shared_ptr<AntwortPlatz> antwort_sender,
                                         std::shared_ptr<dienst::Dienst> dienst, code::Verbindungscode code,
                                         KoppelFristen fristen) {
  auto versuch = koppeln_versuchen(melder, std::move(antwort_sender), dienst, std::move(code), fristen);
  KoppelErgebnis ergebnis = co_await std::move(versuch);
  kopplung_abschliessen(*melder, *dienst, std::move(ergebnis));
}

}  // namespace fennik::kopplung
