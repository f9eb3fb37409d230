#include "main/koppeln_befehle.h"

#include <utility>

#include "kopplung/angebot.h"
#include "kopplung/eingabe.h"
#include "kopplung/koppeln.h"
#include "main/argumente.h"
#include "proto/json.h"

namespace fennik::app {

asio::awaitable<Antwort> koppeln_anbieten(Zustand& zustand, std::shared_ptr<kopplung::KoppelMelder> melder) {
  auto anbieten = kopplung::kopplung_anbieten(std::move(melder), zustand.antwort_sender, zustand.betrieb,
                                              zustand.koppelversuch);
  auto code = co_await std::move(anbieten);
  if (!code) co_return Antwort::fehler("netz");
  co_return Antwort::wert(proto::json::text_json(*code));
}

asio::awaitable<Antwort> koppeln_eingeben(Zustand& zustand, std::shared_ptr<kopplung::KoppelMelder> melder,
                                          std::string argumente) {
  const Argumente args("koppeln_eingeben", argumente);
  auto code = args.text("code");
  if (!code) co_return Antwort::fehler(code.fehler().text());
  if (!kopplung::kopplung_eingeben(std::move(melder), zustand.antwort_sender, zustand.betrieb, *code))
    co_return Antwort::fehler("code_format");
  co_return Antwort::nichts();
}

Antwort koppeln_antwort(Zustand& zustand, std::string argumente) {
  const Argumente args("koppeln_antwort", argumente);
  auto ja = args.ja_nein("ja");
  if (!ja) return Antwort::fehler(ja.fehler().text());
  kopplung::antwort_geben(*zustand.antwort_sender, *ja);
  return Antwort::nichts();
}

Antwort koppeln_abbrechen(Zustand& zustand) {
  kopplung::versuch_abbrechen(*zustand.koppelversuch);
  kopplung::antwort_geben(*zustand.antwort_sender, false);
  return Antwort::nichts();
}

}  // namespace fennik::app
