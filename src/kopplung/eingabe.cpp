/*
 * Runs the computer where the code is typed. kopplung_eingeben only parses the text and starts
 * kopplung_verbinden on a strand, so its true means a readable code, not a pairing. The task dials
 * the endpoint id derived from the code, sends a hallo with the check digits, reads the offer and
 * hands over to the confirmation. A step that fails ends the attempt with a reason and without a
 * retry, and that one result goes to kopplung_abschliessen.
 */
#include "kopplung/eingabe.h"

#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "code/codeschluessel.h"
#include "kopplung/abschluss.h"
#include "dienst/zustandszugriffe.h"
#include "kopplung/bestaetigung.h"
#include "netz/endpunktbindung.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"
#include "schnell/empfangen.h"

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

  std::vector<asio::ip::udp::endpoint> keine_hinweise;
  // Dialled from the service endpoint, not a fresh one, because the offerer takes the key proved
  // here as this computer's identity. No address hints are at hand, so the derived id alone has to
  // lead there.
  auto waehlen = dienst->endpunkt.verbinden(ziel, std::move(keine_hinweise), netz::ALPN_CODE);
  auto verbindung = co_await mit_frist(fristen.waehlen, std::move(waehlen));
  if (!verbindung) co_return EndeGrund::NichtGefunden;

  auto strom = co_await verbindung->strom_oeffnen();
  if (!strom) co_return EndeGrund::Verbindung;
  Nachricht::Hallo hallo;
  hallo.version = proto::PROTOKOLLVERSION;
  hallo.art = proto::HalloArt::Koppeln;
  hallo.pruefung = code.pruefung;
  hallo.name = eigener_name;
  hallo.fortsetzen = false;
  const Nachricht gruss = std::move(hallo);
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, gruss);
  if (!geschrieben) co_return EndeGrund::Verbindung;

  auto antwort = co_await mit_frist(fristen.angebot, proto::nachricht_lesen(strom->empfangen, proto::KURZ_MAX));
  if (!antwort) co_return EndeGrund::Verbindung;
  if (const auto* abgelehnt = antwort->als<Nachricht::Abgelehnt>())
    co_return schnell::grund_uebersetzen(abgelehnt->grund);
  const auto* angebot = antwort->als<Nachricht::KoppelAngebot>();
  if (!angebot) co_return EndeGrund::Verbindung;
  // The key dialled belongs to the code and is only a meeting point, so the offerer's lasting
  // identity has to come from the offer; an id that cannot be read ends the attempt.
  auto peer_id = netz::Endpunkt::kennung_lesen(angebot->id);
  if (!peer_id) co_return EndeGrund::Sonst;
  // A computer never pairs with itself (it typed its own code).
  if (*peer_id == eigene_id) co_return EndeGrund::Sonst;
  std::string peer_name = pfad::name_bereinigen(angebot->name);

  auto bestaetigt =
      co_await kopplung_bestaetigen(melder, antwort_sender, peer_name, strom->senden, strom->empfangen, fristen);
  (void)strom->senden.beenden();
  // The offerer closes; how, or whether in time, does not matter.
  (void)co_await mit_frist(fristen.schliessen, verbindung->geschlossen());
  // Looked at only after the wait above, so that after a no, too, the connection is held while the
  // offerer may still be reading the answer.
  if (bestaetigt) co_return *bestaetigt;
  Gekoppelt peer{std::move(peer_name), *peer_id};
  co_return peer;
}

}  // namespace

bool kopplung_eingeben(std::shared_ptr<KoppelMelder> melder, std::shared_ptr<AntwortPlatz> antwort_sender,
                       std::shared_ptr<dienst::Dienst> dienst, std::string_view code_text, KoppelFristen fristen) {
  auto code = code::code_lesen(code_text);
  if (!code) return false;
  // Taken before dienst is moved into the task below, as the order of the arguments is not fixed.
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
  // melder and dienst are copied, not moved, because the report below still needs them after the
  // attempt.
  auto versuch = koppeln_versuchen(melder, std::move(antwort_sender), dienst, std::move(code), fristen);
  KoppelErgebnis ergebnis = co_await std::move(versuch);
  kopplung_abschliessen(*melder, *dienst, std::move(ergebnis));
}

}  // namespace fennik::kopplung
