/*
 * Runs the parser over a text with a tree-building handler and returns either the finished root
 * value or one error text.
 */
#include "proto/json.h"

#include "proto/json_bauer.h"

namespace fennik::proto::json {

std::string_view art_name(Wert::Art art) {
  switch (art) {
    case Wert::Art::Null: return "null";
    case Wert::Art::Bool: return "Wahrheitswert";
    case Wert::Art::Ganz: return "Ganzzahl";
    case Wert::Art::Negativ: return "negative Zahl";
    case Wert::Art::Zahl: return "Zahl";
    case Wert::Art::Text: return "Text";
    case Wert::Art::Liste: return "Liste";
    case Wert::Art::Objekt: return "Objekt";
  }
  return "?";
}

Ergebnis<Wert> lesen(std::string_view text, int tiefe_budget) {
  intern::Bauer bauer(tiefe_budget);
  // The handler's own error string is also where sax_lesen reports, so both sources end in one
  // message. A budget of 128 lets 127 containers nest.
  if (!intern::sax_lesen(text, bauer, bauer.fehler())) return Fehler::text("JSON ungültig: " + bauer.fehler());
  return std::move(bauer.wurzel());
}

}  // namespace fennik::proto::json
