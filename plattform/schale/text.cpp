/*
 * Translates between the page's JSON text and the program: incoming calls are checked for depth,
 * parsed and split into command and arguments, and results are wrapped in an object holding either
 * "antwort" or "fehler".
 */
#include "plattform/schale/text.h"

#include <nlohmann/json.hpp>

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

// Counts brackets outside strings without parsing. With grenze 2, "[[1]]" passes and "[[[" fails
// at the third bracket; "[\"[[\"]" reaches only depth 1.
bool tiefe_erlaubt(std::string_view text, int grenze) {
  int tiefe = 0;
  bool im_text = false, maskiert = false;
  for (char c : text) {
    if (im_text) {
      if (maskiert) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        maskiert = false;
      } else if (c == '\\') {
        maskiert = true;
      } else if (c == '"') {
        im_text = false;
      }
    } else if (c == '"') {
      im_text = true;
    } else if (c == '[' || c == '{') {
      if (++tiefe > grenze) return false;
    } else if ((c == ']' || c == '}') && tiefe > 0) {
      // Stopping at zero keeps stray closing brackets from earning extra depth for later ones.
      --tiefe;
    }
  }
  return true;
}

std::optional<Aufruf> aufruf_lesen(std::string_view koerper) {
  // The envelope is one level more.
  if (!tiefe_erlaubt(koerper, AUFRUF_TIEFE_MAX + 1)) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the object check then rejects.
  auto anfrage = nlohmann::json::parse(koerper, nullptr, false);
  if (!anfrage.is_object()) return std::nullopt;
  auto befehl = anfrage.find("befehl");
  if (befehl == anfrage.end() || !befehl->is_string()) return std::nullopt;
  Aufruf a;
  a.befehl = befehl->get<std::string>();
  auto argumente = anfrage.find("argumente");
  // Missing arguments become "{}", but an explicit null stays "null".
  a.argumente = argumente == anfrage.end() ? "{}" : argumente->dump();
  return a;
}

}  // namespace fennik::plattform::schale
