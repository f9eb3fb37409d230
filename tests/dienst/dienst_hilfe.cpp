// A service in a process of its own, for the test of one service per data
// folder: dienst_hilfe <data folder>.  Exit code 0 when the service started
// (it ends again at once), 1 with the error on stderr when it did not.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dienst/dienst.h"
#include "plattform/laufzeit/laufzeit.h"

using namespace fennik;

namespace {

struct StillerMelder : dienst::Melder {
  void aenderung_melden() override {}
  void hinweis_melden(dienst::Hinweis) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  plattform::laufzeit::Laufzeit laufzeit(2, 2);
  laufzeit.starten();
  int code = 0;
  {
    auto r = laufzeit.blockierend_ausfuehren(dienst::dienst_starten(argv[1], std::make_shared<StillerMelder>()));
    if (r) {
      (*r)->abschaltung.abbrechen();
      laufzeit.blockierend_ausfuehren((*r)->endpunkt.schliessen());
    } else {
      std::fprintf(stderr, "%s\n", r.fehler().beschreibung().c_str());
      code = 1;
    }
  }
  laufzeit.anhalten();
  laufzeit.warten();
  return code;
}
