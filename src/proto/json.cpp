#include "proto/json.h"

#include <array>
#include <charconv>

#include "proto/json_bauer.h"

namespace fennik::proto::json {

namespace {

constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

}  // namespace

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
  if (!intern::sax_lesen(text, bauer, bauer.fehler())) return Fehler::text("JSON ungültig: " + bauer.fehler());
  return std::move(bauer.wurzel());
}

void text_schreiben(std::string& aus, std::string_view s) {
  aus.push_back('"');
  const char* lauf = s.data();
  const char* ende = lauf + s.size();
  const char* frei = lauf;  // start of the run not yet copied
  for (; lauf != ende; ++lauf) {
    const auto c = static_cast<unsigned char>(*lauf);
    if (c >= 0x20 && c != '"' && c != '\\') [[likely]]
      continue;
    aus.append(frei, lauf);
    frei = lauf + 1;
    switch (c) {
      case '"': aus.append("\\\""); break;
      case '\\': aus.append("\\\\"); break;
      case '\b': aus.append("\\b"); break;
      case '\t': aus.append("\\t"); break;
      case '\n': aus.append("\\n"); break;
      case '\f': aus.append("\\f"); break;
      case '\r': aus.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        aus.append(esc, 6);
      }
    }
  }
  aus.append(frei, ende);
  aus.push_back('"');
}

void zahl_schreiben(std::string& aus, std::uint64_t n) {
  char puffer[24];
  aus.append(puffer, std::to_chars(puffer, puffer + sizeof puffer, n).ptr);
}

void zahl_schreiben(std::string& aus, std::int64_t n) {
  char puffer[24];
  aus.append(puffer, std::to_chars(puffer, puffer + sizeof puffer, n).ptr);
}

}  // namespace fennik::proto::json
