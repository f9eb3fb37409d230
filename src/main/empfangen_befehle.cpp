// empfangen_verbinden, empfangen_annehmen, empfangen_ablehnen and
// empfangen_abbrechen.

#include <chrono>
#include <filesystem>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "dienst/zustandszugriffe.h"
#include "main/argumente.h"
#include "main/befehle.h"
#include "main/ereignisse.h"
#include "netz/endpunktbindung.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/schlafen.h"
#include "plattform/system/pfade.h"
#include "proto/json.h"
#include "proto/rahmen.h"
#include "schnell/empfangen.h"
#include "schnell/standardordner.h"

namespace fennik::app {

using namespace std::chrono_literals;
using schnell::EmpfangsSitzung;

namespace {

// Takes the session out under the lock. A moved-from shared_ptr is empty, so of two overlapping
// callers only one gets the session and the other gets null, as with an empty slot.
std::shared_ptr<EmpfangsSitzung> empfang_nehmen(Zustand& z) {
  std::lock_guard sperre(z.empfang_sperre);
  return std::move(z.empfang);
}

// {"dateien":[{"groesse":…,"pfad":…},…],"empfang":…,"gesamt":…,"name":…}: keys in byte order.
std::string angebot_schreiben(const EmpfangsSitzung& s, std::uint64_t nr) {
  std::string json;
  proto::json::Schreiber w(json);
  w.objekt();
  w.schluessel("dateien").liste(s.dateien, [](proto::json::Schreiber& d, const auto& datei) {
    d.objekt().schluessel("groesse").zahl(datei.groesse).schluessel("pfad").text(datei.pfad).ende();
  });
  // The same number stands under "empfang" in the later events, so the page can tell which receive
  // they belong to.
  w.schluessel("empfang").zahl(nr);
  w.schluessel("gesamt").zahl(s.gesamt);
  w.schluessel("name").text(s.name);
  w.ende();
  return json;
}

}  // namespace

// Turns a typed code into a pending session: bind an endpoint, fetch the sender's offer, put the
// session into the slot and answer with the offer. The receive itself starts only in
// empfangen_annehmen. The task holds zustand by reference, so the state must outlive it.
asio::awaitable<Antwort> empfangen_verbinden(Zustand& zustand, std::string argumente) {
  const Argumente args("empfangen_verbinden", argumente);
  auto eingabe = args.text("code");
  if (!eingabe) co_return Antwort::fehler(eingabe.fehler().text());
  const auto code = code::code_lesen(*eingabe);
  // Refused before a run is begun or the slot is touched: a mistyped code leaves a receive already
  // under way alone.
  if (!code) co_return Antwort::fehler("code_format");

  const auto laeufe = zustand.laeufe;
  const auto nr = laeufe->beginnen(LaufArt::Empfangen);
  {
    // The block ends the lock before the first co_await. A std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another one.
    std::lock_guard sperre(zustand.empfang_sperre);
    if (auto alt = std::move(zustand.empfang)) schnell::empfangssitzung_abbrechen(*alt);
    zustand.empfang.reset();
  }

  const std::vector<std::string_view> keine;
  auto binden = netz::endpunkt_binden(std::nullopt, keine, zustand.bindung);
  auto endpunkt = co_await std::move(binden);
  if (!endpunkt) {
    // Names its own number, since an overlapping call may have begun another receive during the
    // wait.
    laeufe->vergessen(LaufArt::Empfangen, nr);
    co_return Antwort::fehler("netz");
  }
  // The sender's id follows from the code's kennung alone, so nothing but the code has to be
  // typed. Its pruefung goes separately into angebot_holen.
  const netz::Schluessel sender = code::code_id_ableiten(code->kennung);
  std::string eigener_name = dienst::einstellungen_lesen(*zustand.betrieb).name;

  auto holen = schnell::angebot_holen(*endpunkt, sender, code->pruefung, eigener_name, false);
  auto geholt = co_await std::move(holen);
  if (const auto* grund = std::get_if<schnell::EndeGrund>(&geholt)) {
    laeufe->vergessen(LaufArt::Empfangen, nr);
    co_return Antwort::fehler(std::string(schnell::endegrund_benennen(*grund)));
  }
  auto& angebot = std::get<schnell::GeholtesAngebot>(geholt);

  // Filled completely before it enters the slot; until then no other task can see it, so its
  // fields need no lock here.
  auto sitzung = std::make_shared<EmpfangsSitzung>(*endpunkt, sender);
  sitzung->pruefung = code->pruefung;
  // Moved only now that angebot_holen has finished with it.
  sitzung->eigener_name = std::move(eigener_name);
  sitzung->name = pfad::name_bereinigen(angebot.angebot.name);
  sitzung->dateien = std::move(angebot.angebot.dateien);
  sitzung->gesamt = angebot.angebot.gesamt;
  sitzung->leitung = std::move(angebot.verbindung);
  sitzung->steuerstrom = std::move(angebot.steuerstrom);
  // Written while sitzung still points to the session; the move into the slot below empties it.
  std::string json = angebot_schreiben(*sitzung, nr);

  {
    // One put there by an overlapping call is ended, not just dropped: its
    // sender would otherwise wait for an answer nobody can give.
    std::lock_guard sperre(zustand.empfang_sperre);
    if (zustand.empfang) schnell::empfangssitzung_abbrechen(*zustand.empfang);
    zustand.empfang = std::move(sitzung);
    // Set under the same lock as the session, so that empfangen_annehmen reads a pair that belongs
    // together.
    zustand.empfang_nr = nr;
  }
  laeufe->gestartet(LaufArt::Empfangen, nr, json);
  co_return Antwort::wert(std::move(json));
}

// Starts the receive and answers at once; progress and outcome arrive as events. The session stays
// in the slot, where empfangen_abbrechen can still find and stop it.
asio::awaitable<Antwort> empfangen_annehmen(Zustand& zustand, std::shared_ptr<Anwendung> anwendung,
                                            std::string argumente) {
  const Argumente args("empfangen_annehmen", argumente);
  auto gewaehlt = args.optionaler_text("ordner");
  if (!gewaehlt) co_return Antwort::fehler(gewaehlt.fehler().text());

  std::shared_ptr<EmpfangsSitzung> sitzung;
  std::uint64_t nr = 0;
  {
    std::lock_guard sperre(zustand.empfang_sperre);
    sitzung = zustand.empfang;
    nr = zustand.empfang_nr;
  }
  if (!sitzung) co_return Antwort::fehler("weg");

  std::filesystem::path ordner;
  // A folder that is missing, null or not accepted by ist_ordner is no error: the default folder
  // takes its place.
  if (*gewaehlt && plattform::system::ist_ordner(**gewaehlt))
    ordner = **gewaehlt;
  else
    ordner = schnell::standardordner_ermitteln();

  // Only the first acceptance starts a receive; a second call finds it running.
  if (sitzung->angenommen.exchange(true)) co_return Antwort::nichts();

  // Captures copies and shared pointers, not zustand or the coroutine's locals, because it is
  // called long after this command has answered.
  schnell::EmpfangsMelder melder = [anwendung, laeufe = zustand.laeufe, nr,
                                    name = sitzung->name](schnell::EmpfangsEreignis e) {
    // Fertig and Ende close the run; after Laeuft and Unterbrochen more events may follow.
    const bool ende = e.als<schnell::EmpfangsEreignis::Fertig>() || e.als<schnell::EmpfangsEreignis::Ende>();
    laeufe->melden(LaufArt::Empfangen, nr, empfangsereignis_nutzlast(e, nr), ende);
    // The event is moved last, after the payload has been built from it.
    anwendung->empfangen_melden(nr, name, std::move(e));
  };
  // The strand keeps the handlers of this task from running at the same time on a run time with
  // several threads.
  plattform::laufzeit::aufgabe_starten(
      asio::make_strand(zustand.betrieb->ausfuehrer),
      schnell::empfangsaufgabe_ausfuehren(sitzung, std::move(ordner), std::move(melder)), "empfangen");
  co_return Antwort::nichts();
}

// Tells the sender no and then closes in order. Taking the session out first means a later accept
// finds the slot empty and answers "weg".
asio::awaitable<Antwort> empfangen_ablehnen(Zustand& zustand) {
  zustand.laeufe->vergessen(LaufArt::Empfangen);
  auto sitzung = empfang_nehmen(zustand);
  if (!sitzung) co_return Antwort::nichts();
  if (sitzung->angenommen.load()) {
    // Already being received: a refusal now can only mean to stop it.
    schnell::empfangssitzung_abbrechen(*sitzung);
    co_return Antwort::nichts();
  }

  // Held until the endpoint is closed, so no other holder of this permit can write between the
  // refusal and the close.
  auto erlaubnis = co_await sitzung->steuerstrom_sperre.erwerben();
  const proto::Nachricht nein = proto::Nachricht::Annahme{false};
  // A failed write changes nothing, since the session is closed either way.
  auto geschrieben = co_await proto::nachricht_schreiben(sitzung->steuerstrom.senden, nein);
  (void)geschrieben;
  // Closing a QUIC connection drops stream data not yet delivered, so the refusal gets 200 ms to
  // arrive.
  co_await plattform::laufzeit::schlafen(200ms);
  {
    // The block releases the mutex before the co_await on the endpoint.
    std::lock_guard sperre(sitzung->leitung_sperre);
    if (sitzung->leitung) sitzung->leitung.schliessen(0, "ende");
  }
  co_await sitzung->endpunkt.schliessen();
  erlaubnis.freigeben();
  co_return Antwort::nichts();
}

// Stops a session whether it is pending or already running, without sending a refusal as
// empfangen_ablehnen does. An empty slot is no error.
Antwort empfangen_abbrechen(Zustand& zustand) {
  zustand.laeufe->vergessen(LaufArt::Empfangen);
  std::lock_guard sperre(zustand.empfang_sperre);
  if (auto alt = std::move(zustand.empfang)) schnell::empfangssitzung_abbrechen(*alt);
  zustand.empfang.reset();
  return Antwort::nichts();
}

}  // namespace fennik::app
