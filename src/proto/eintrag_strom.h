#pragma once
// Internal to fennik_proto: reads the array of a manifest message's
// "eintraege" straight from the parser's events into entries, without a
// value tree in between.  Same rules as eintrag_dekodieren; a refused
// element is remembered and the rest of the array only skipped, because
// the message's tag (read later, perhaps) decides whether it matters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "proto/eintrag.h"
#include "proto/json.h"

namespace fennik::proto::intern {

class EintraegeStrom {
 public:
  // Called with the array's own start already seen.
  EintraegeStrom() = default;

  // Containers open inside the array, the array itself counted; 0 once it closed.
  int tiefe() const { return tiefe_; }
  void start(bool objekt);
  void ende();
  void schluessel(const std::string& k);
  void wert(json::Wert&& w);

  // After the array closed.
  Ergebnis<std::vector<Eintrag>> ergebnis() &&;

 private:
  enum class Ort : std::uint8_t { Liste, Eintrag, Version };

  void scheitern(Fehler f);

  int tiefe_ = 1;
  Ort ort_ = Ort::Liste;
  int ueberspringen_bis_ = -1;  // tiefe_ at which a skipped value ends, or -1
  std::optional<EintragFeld> feld_;
  std::uint32_t genommen_ = 0;
  std::string version_id_;
  Eintrag eintrag_;
  std::vector<Eintrag> liste_;
  std::optional<Fehler> fehler_;
};

}  // namespace fennik::proto::intern
