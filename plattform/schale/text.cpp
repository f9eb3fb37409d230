#include "plattform/schale/text.h"

#include "plattform/text/json_schreiber.h"
#include "plattform/text/utf8.h"

namespace fennik::plattform::schale {

std::string huelle_bauen(bool ok, std::string_view text) {
  std::string aus;
  json::Schreiber w(aus);
  w.objekt();
  if (ok) {
    // The value is JSON already: it goes in as it is, only made valid UTF-8.
    w.schluessel("antwort").roh(utf8::ersetzen(text));
  } else {
    w.schluessel("fehler").text(utf8::ersetzen(text));
  }
  w.ende();
  return aus;
}

}  // namespace fennik::plattform::schale
