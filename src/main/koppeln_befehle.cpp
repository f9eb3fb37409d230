/*
 * Turns the page's pairing commands into calls on the pairing module and answers with JSON, null
 * or an error key. A start first takes a number from the run table, wraps the shell's handle so
 * that its events carry that number, starts the pairing and then stores the answer as the run's
 * start. A start that fails takes its run out of the table again. Answering and cancelling take no
 * number: they act on the answer sender and the attempt that the application state holds.
 */
#include "main/koppeln_befehle.h"

#include <optional>
#include <utility>

#include "kopplung/angebot.h"
#include "kopplung/eingabe.h"
#include "kopplung/koppeln.h"
#include "main/argumente.h"
#include "main/ereignisse.h"
#include "proto/json.h"

namespace fennik::app {

namespace {

// Hands each event of the pairing on with its number ("versuch") and keeps
// the last one for a page that loads anew.
class NummerMelder final : public kopplung::KoppelMelder {
 public:
  NummerMelder(std::shared_ptr<Koppelanwendung> anwendung, std::shared_ptr<Laeufe> laeufe, std::uint64_t nr)
      : anwendung_(std::move(anwendung)), laeufe_(std::move(laeufe)), nr_(nr) {}

  void koppeln_melden(kopplung::KoppelEreignis ereignis) override {
    // A question leaves the pairing open; any other event is final and empties the run's slot.
    const bool ende = !ereignis.als<kopplung::KoppelEreignis::Frage>();
    // The payload has to be built first, because the next call moves the event away.
    laeufe_->melden(LaufArt::Koppeln, nr_, koppelereignis_nutzlast(ereignis, nr_), ende);
    anwendung_->koppeln_melden(nr_, std::move(ereignis));
  }

 private:
  std::shared_ptr<Koppelanwendung> anwendung_;
  std::shared_ptr<Laeufe> laeufe_;
  std::uint64_t nr_;
};

}  // namespace

asio::awaitable<Antwort> koppeln_anbieten(Zustand& zustand, std::shared_ptr<Koppelanwendung> anwendung) {
  // Taken before the pairing starts, so that an event arriving ahead of the code already finds its
  // slot.
  const auto nr = zustand.laeufe->beginnen(LaufArt::Koppeln);
  auto nummeriert = std::make_shared<NummerMelder>(std::move(anwendung), zustand.laeufe, nr);
  auto anbieten = kopplung::kopplung_anbieten(std::move(nummeriert), zustand.antwort_sender, zustand.betrieb,
                                              zustand.koppelversuch);
  auto code = co_await std::move(anbieten);
  if (!code) {
    // Passing the number spares a newer pairing that took the slot during the wait.
    zustand.laeufe->vergessen(LaufArt::Koppeln, nr);
    co_return Antwort::fehler("netz");
  }
  std::string json;
  proto::json::Schreiber(json).objekt().schluessel("code").text(*code).schluessel("versuch").zahl(nr).ende();
  // Changes nothing when the pairing ended or was replaced meanwhile; the page gets its answer all
  // the same.
  zustand.laeufe->gestartet(LaufArt::Koppeln, nr, json);
  co_return Antwort::wert(std::move(json));
}

asio::awaitable<Antwort> koppeln_eingeben(Zustand& zustand, std::shared_ptr<Koppelanwendung> anwendung,
                                          std::string argumente) {
  const Argumente args("koppeln_eingeben", argumente);
  auto code = args.text("code");
  // Leaves before a number is taken, so an unreadable argument does not push a running pairing out
  // of its slot.
  if (!code) co_return Antwort::fehler(code.fehler().text());
  const auto nr = zustand.laeufe->beginnen(LaufArt::Koppeln);
  auto nummeriert = std::make_shared<NummerMelder>(std::move(anwendung), zustand.laeufe, nr);
  if (!kopplung::kopplung_eingeben(std::move(nummeriert), zustand.antwort_sender, zustand.betrieb, *code)) {
    zustand.laeufe->vergessen(LaufArt::Koppeln, nr);
    co_return Antwort::fehler("code_format");
  }
  std::string json;
  proto::json::Schreiber(json).objekt().schluessel("versuch").zahl(nr).ende();
  zustand.laeufe->gestartet(LaufArt::Koppeln, nr, json);
  co_return Antwort::wert(std::move(json));
}

Antwort koppeln_antwort(Zustand& zustand, std::string argumente) {
  const Argumente args("koppeln_antwort", argumente);
  auto ja = args.ja_nein("ja");
  if (!ja) return Antwort::fehler(ja.fehler().text());
  kopplung::antwort_geben(*zustand.antwort_sender, *ja);
  return Antwort::nichts();
}

Antwort koppeln_abbrechen(Zustand& zustand) {
  // Forgotten first and without a number, whichever pairing runs: events that the two calls below
  // set off no longer change the table, though NummerMelder still hands them to the shell.
  zustand.laeufe->vergessen(LaufArt::Koppeln);
  kopplung::versuch_abbrechen(*zustand.koppelversuch);
  kopplung::antwort_geben(*zustand.antwort_sender, false);
  return Antwort::nichts();
}

}  // namespace fennik::app
