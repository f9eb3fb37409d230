// The browser bridge of the page tests: the program's dispatcher over the
// program's assets, on 127.0.0.1.  Prints the page's address as its first
// line, then runs until the tray control "beenden".

#include <cstdio>

#include "browserschale.h"
#include "dienst/datenordner.h"
#include "main/programm.h"

int main(int argc, char** argv) {
  const auto schalter = fennik::app::schalter_lesen(argc, argv);
  const auto datenordner = fennik::dienst::datenordner_ermitteln();
  fennik::app::sprache_festlegen(schalter, datenordner);
  fennik::test::BrowserSchale schale;
  const std::string adresse = schale.lauschen();
  if (adresse.empty()) {
    std::fprintf(stderr, "Programm startet nicht: kein Port\n");
    return 101;
  }
  return fennik::app::programm_ausfuehren(schale, datenordner, schalter, [&](fennik::app::Programm&) {
    std::printf("%s\n", adresse.c_str());
    std::fflush(stdout);
  });
}
