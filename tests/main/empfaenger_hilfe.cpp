// A receiver in a process of its own, for the test that kills it in the
// middle of a file: empfaenger_hilfe <code> <folder> <bytes>.  Accepts the
// offer at once and receives into the folder; once <bytes> are in, it holds
// still until it is killed.  Exit code 0 when all arrived.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/laufzeit.h"
#include "schnell/empfangen.h"

using namespace fennik;

asio::awaitable<int> empfangen(std::string text, std::string ordner, std::uint64_t halt) {
  const auto code = code::code_lesen(text);
  if (!code) co_return 2;
  const std::vector<std::string_view> keine;
  auto binden = netz::endpunkt_binden(std::nullopt, keine);
  auto endpunkt = co_await std::move(binden);
  if (!endpunkt) co_return 3;
  const auto sender = code::code_id_ableiten(code->kennung);
  auto holen = schnell::angebot_holen(*endpunkt, sender, code->pruefung, "Helfer", false);
  auto geholt = co_await std::move(holen);
  auto* angebot = std::get_if<schnell::GeholtesAngebot>(&geholt);
  if (!angebot) co_return 4;
  auto sitzung = std::make_shared<schnell::EmpfangsSitzung>(*endpunkt, sender);
  sitzung->pruefung = code->pruefung;
  sitzung->eigener_name = "Helfer";
  sitzung->dateien = angebot->angebot.dateien;
  sitzung->gesamt = angebot->angebot.gesamt;
  sitzung->leitung = angebot->verbindung;
  sitzung->steuerstrom = std::move(angebot->steuerstrom);
  sitzung->angenommen = true;
  sitzung->nach_stueck = [halt](std::uint64_t fertig) {
    if (fertig < halt) return;
    for (;;) ::pause();
  };
  auto fertig = std::make_shared<bool>(false);
  schnell::EmpfangsMelder melder = [fertig](schnell::EmpfangsEreignis e) {
    if (e.als<schnell::EmpfangsEreignis::Fertig>()) *fertig = true;
  };
  auto aufgabe = schnell::empfangsaufgabe_ausfuehren(sitzung, ordner, melder);
  co_await std::move(aufgabe);
  co_return *fertig ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  char* rest = nullptr;
  const std::uint64_t halt = std::strtoull(argv[3], &rest, 10);
  if (*rest != '\0') return 2;
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  plattform::laufzeit::Laufzeit laufzeit(2, 2);
  laufzeit.starten();
  const int r = laufzeit.blockierend_ausfuehren(empfangen(argv[1], argv[2], halt));
  std::printf("%d\n", r);
  laufzeit.anhalten();
  laufzeit.warten();
  return r;
}
