/*
 * Prepares a quick send and starts its task: lists the files, checks that the offer fits a frame,
 * creates a code, binds an endpoint with a key derived from it, and spawns the task. Each step
 * that fails ends the start with a SendeFehler before any task exists. Afterwards the task and the
 * returned SendeStart share one session, through which sendesitzung_abbrechen reaches the running
 * send.
 */
#include "schnell/sendung.h"

#include <utility>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "code/codeschluessel.h"
#include "proto/rahmen.h"
#include "schnell/dateiinfos.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/pool.h"
#include "schnell/sendeaufgabe.h"

namespace fennik::schnell {

namespace {

// The value indexes the list, so its order must follow the SendeFehler enum.
Fehler sendefehler(SendeFehler f) {
  static constexpr std::string_view SCHLUESSEL[] = {"nicht_lesbar", "leer", "netz", "zu_gross"};
  return Fehler::eigen(f, std::string(SCHLUESSEL[static_cast<int>(f)]));
}

}  // namespace

// Errors of another type also end up as "nicht_lesbar". The switch has no default, so compilers
// can warn about a new enumerator.
std::string_view sendefehler_schluessel(const Fehler& fehler) {
  if (const auto* f = fehler.als<SendeFehler>()) {
    switch (*f) {
      case SendeFehler::Leer: return "leer";
      case SendeFehler::Netz: return "netz";
      case SendeFehler::ZuGross: return "zu_gross";
      case SendeFehler::NichtLesbar: break;
    }
  }
  return "nicht_lesbar";
}

void sendesitzung_abbrechen(SendeSitzung& sitzung) {
  // The signal comes before the look at leitung, while the send task stores leitung first and then
  // checks the signal. Whichever side is later sees the other's step, so a connection set up
  // during a cancel still gets closed.
  sitzung.abbruchsignal.abbrechen();
  std::lock_guard sperre(sitzung.leitung_sperre);
  if (sitzung.leitung) sitzung.leitung.schliessen(2, "abbruch");
}

asio::awaitable<Ergebnis<SendeStart>> sendung_starten(std::vector<std::filesystem::path> pfade,
                                                      std::string eigener_name, SendeMelder melder,
                                                      SendeOptionen optionen) {
  auto listen = [&pfade] { return pfad::dateiliste_bauen(pfade); };
  auto liste = co_await plattform::laufzeit::auf_pool(listen);
  // A listing job that failed by itself (it threw) is unreadable input too:
  // the page gets a key, never the text of the failure.
  if (!liste) co_return sendefehler(SendeFehler::NichtLesbar);
  if (liste->empty()) co_return sendefehler(SendeFehler::Leer);

  std::uint64_t gesamt = 0;
  for (const auto& d : *liste) gesamt += d.groesse;
  // Taken now because the list is moved into the offer further down, while the count is still
  // needed for the result.
  const auto anzahl = static_cast<std::uint32_t>(liste->size());

  // The offer goes out as one frame: one that cannot be framed would give a
  // code that no receiver can use.
  auto messen = [&] {
    const proto::Nachricht angebot = proto::Nachricht::Angebot{eigener_name, dateiinfos_bilden(*liste), gesamt};
    return static_cast<bool>(proto::rahmen_bilden(angebot));
  };
  auto passt = co_await plattform::laufzeit::auf_pool(messen);
  // The outer result tells whether the job ran, the inner one whether the frame could be built;
  // failing either counts as too large.
  if (!passt || !*passt) co_return sendefehler(SendeFehler::ZuGross);

  code::Verbindungscode code = code::code_erzeugen();
  // The key uses only the code's kennung; the pruefung is what the send task compares with a
  // caller's greeting.
  const netz::Geheimschluessel schluessel(code::codeschluessel_ableiten(code.kennung).saat());
  const std::vector<std::string_view> protokolle{netz::ALPN_CODE};
  auto endpunkt = co_await netz::endpunkt_binden(schluessel, protokolle, optionen.bindung);
  if (!endpunkt) co_return sendefehler(SendeFehler::Netz);

  // Goes on after the limit as if online; the outcome is not looked at.
  (void)co_await plattform::laufzeit::mit_frist(optionen.online_frist, endpunkt->online());

  auto sitzung = std::make_shared<SendeSitzung>(std::move(*endpunkt));
  auto angebot = std::make_shared<SendeAngebot>();
  angebot->code = code;
  angebot->name = std::move(eigener_name);
  angebot->dateien = std::move(*liste);
  angebot->gesamt = gesamt;

  const SendeEreignis bereit{SendeEreignis::Bereit{}};
  // Reported before the task is spawned, so Bereit precedes every event the task sends.
  if (melder) melder(bereit);

  auto ex = co_await asio::this_coro::executor;
  // A strand of its own keeps the task's handlers from running at the same time, even if the
  // executor has several threads.
  plattform::laufzeit::aufgabe_starten(
      asio::make_strand(ex), sendeaufgabe_ausfuehren(optionen.gueltigkeit, sitzung, std::move(angebot), melder),
      "senden");

  co_return SendeStart{std::move(sitzung), code::code_anzeigen(code), anzahl, gesamt};
}

}  // namespace fennik::schnell
