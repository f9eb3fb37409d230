#include "main/koppeln_befehle.h"

#include <optional>
#include <utility>

#include "kopplung/angebot.h"
#include "kopplung/eingabe.h"
#include "kopplung/koppeln.h"
#include "main/argumente.h"
#include "proto/json.h"

namespace fennik::app {

namespace {

// Adds the pairing's number ("versuch") to each of its events and keeps the
// last one for a page that loads anew.
class NummerMelder final : public kopplung::KoppelMelder {
 public:
  NummerMelder(std::shared_ptr<kopplung::KoppelMelder> innen, std::shared_ptr<Laeufe> laeufe, std::uint64_t nr)
      : innen_(std::move(innen)), laeufe_(std::move(laeufe)), nr_(nr) {}

  void koppeln_melden(nlohmann::json inhalt) override {
    inhalt["versuch"] = nr_;
    const bool ende = inhalt.value("art", "") != "frage";
    laeufe_->melden(LaufArt::Koppeln, nr_, inhalt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    ende);
    innen_->koppeln_melden(std::move(inhalt));
  }
  void benachrichtigen(std::string titel, std::string text) override {
    innen_->benachrichtigen(std::move(titel), std::move(text));
  }
  std::optional<bool> fenster_sichtbar() override { return innen_->fenster_sichtbar(); }
  bool englisch() override { return innen_->englisch(); }

 private:
  std::shared_ptr<kopplung::KoppelMelder> innen_;
  std::shared_ptr<Laeufe> laeufe_;
  std::uint64_t nr_;
};

}  // namespace

asio::awaitable<Antwort> koppeln_anbieten(Zustand& zustand, std::shared_ptr<kopplung::KoppelMelder> melder) {
  const auto nr = zustand.laeufe->beginnen(LaufArt::Koppeln);
  auto nummeriert = std::make_shared<NummerMelder>(std::move(melder), zustand.laeufe, nr);
  auto anbieten = kopplung::kopplung_anbieten(std::move(nummeriert), zustand.antwort_sender, zustand.betrieb,
                                              zustand.koppelversuch);
  auto code = co_await std::move(anbieten);
  if (!code) {
    zustand.laeufe->vergessen(LaufArt::Koppeln, nr);
    co_return Antwort::fehler("netz");
  }
  std::string json;
  proto::json::Schreiber(json).objekt().schluessel("code").text(*code).schluessel("versuch").zahl(nr).ende();
  zustand.laeufe->gestartet(LaufArt::Koppeln, nr, json);
  co_return Antwort::wert(std::move(json));
}

asio::awaitable<Antwort> koppeln_eingeben(Zustand& zustand, std::shared_ptr<kopplung::KoppelMelder> melder,
                                          std::string argumente) {
  const Argumente args("koppeln_eingeben", argumente);
  auto code = args.text("code");
  if (!code) co_return Antwort::fehler(code.fehler().text());
  const auto nr = zustand.laeufe->beginnen(LaufArt::Koppeln);
  auto nummeriert = std::make_shared<NummerMelder>(std::move(melder), zustand.laeufe, nr);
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
  zustand.laeufe->vergessen(LaufArt::Koppeln);
  kopplung::versuch_abbrechen(*zustand.koppelversuch);
  kopplung::antwort_geben(*zustand.antwort_sender, false);
  return Antwort::nichts();
}

}  // namespace fennik::app
