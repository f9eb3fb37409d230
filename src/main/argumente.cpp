/*
 * Parses a command's argument text once, in the constructor, and lets the typed getters read from
 * the resulting object. Each getter looks its key up through finden, checks the JSON type, and
 * answers with the value or with a refusal built by fehlt or falsch. Nothing is converted between
 * types, and the values come back as copies, so they may outlive the Argumente.
 */
#include "main/argumente.h"

namespace fennik::app {

using proto::json::Wert;

Argumente::Argumente(std::string_view befehl, std::string_view text) : befehl_(befehl), roh_(text) {
  auto gelesen = proto::json::lesen(text);
  if (gelesen && gelesen->ist(Wert::Art::Objekt)) objekt_ = std::move(*gelesen);
  // Text such as [1] is not taken over; the kind set here leaves an empty object, so a required
  // key is then reported as missing.
  objekt_.art = Wert::Art::Objekt;
}

// Null means no such key; a JSON null is found as a Wert of its own kind. The pointer reaches into
// objekt_.
const Wert* Argumente::finden(std::string_view schluessel) const {
  // The first member of that name counts.
  for (const auto& [name, wert] : objekt_.objekt)
    if (name == schluessel) return &wert;
  return nullptr;
}

Fehler Argumente::fehlt(std::string_view schluessel) const {
  return Fehler::text(befehl_ + ": Argument \"" + std::string(schluessel) + "\" fehlt");
}

Fehler Argumente::falsch(std::string_view schluessel, std::string_view erwartet) const {
  return Fehler::text(befehl_ + ": Argument \"" + std::string(schluessel) + "\" muss " + std::string(erwartet) +
                      " sein");
}

Ergebnis<std::string> Argumente::text(std::string_view schluessel) const {
  const Wert* w = finden(schluessel);
  if (!w) return fehlt(schluessel);
  if (!w->ist(Wert::Art::Text)) return falsch(schluessel, "ein Text");
  return w->text;
}

Ergebnis<std::optional<std::string>> Argumente::optionaler_text(std::string_view schluessel) const {
  const Wert* w = finden(schluessel);
  if (!w || w->ist(Wert::Art::Null)) return std::optional<std::string>();
  if (!w->ist(Wert::Art::Text)) return falsch(schluessel, "ein Text oder null");
  return std::optional<std::string>(w->text);
}

Ergebnis<std::vector<std::string>> Argumente::texte(std::string_view schluessel) const {
  const Wert* w = finden(schluessel);
  if (!w) return fehlt(schluessel);
  if (!w->ist(Wert::Art::Liste)) return falsch(schluessel, "eine Liste von Texten");
  std::vector<std::string> liste;
  liste.reserve(w->liste.size());
  for (const auto& e : w->liste) {
    // One wrong element refuses the whole list: ["a", 1] gives no partial result.
    if (!e.ist(Wert::Art::Text)) return falsch(schluessel, "eine Liste von Texten");
    liste.push_back(e.text);
  }
  return liste;
}

Ergebnis<bool> Argumente::ja_nein(std::string_view schluessel) const {
  const Wert* w = finden(schluessel);
  if (!w) return fehlt(schluessel);
  if (!w->ist(Wert::Art::Bool)) return falsch(schluessel, "true oder false");
  return w->wahr;
}

}  // namespace fennik::app
