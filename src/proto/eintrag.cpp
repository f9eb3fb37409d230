/*
 * Writes entries as JSON and reads them back in two ways, from a finished value tree or from
 * parser events. Both readers share the key lookup, the bit mask of keys already met, the
 * conversion of a field's value and the final completeness check, so a rule changed in those
 * helpers changes for both. The tree reader returns at the first error, while the event reader
 * stores it and keeps counting depth until the array closes.
 */
#include "proto/eintrag.h"

#include <array>

#include "proto/eintrag_strom.h"
#include "proto/felder.h"

namespace fennik::proto {

namespace {

// The order must match EintragFeld: the position here is cast to the enum and back, and it is also
// the field's bit number in the mask of keys met.
constexpr std::array<std::string_view, 6> FELDNAMEN = {"pfad", "groesse", "geaendert", "hash", "version", "autor"};

Ergebnis<> version_lesen(json::Wert& w, Versionsvektor& ziel) {
  if (w.art != json::Wert::Art::Objekt) return felder::falsche_art("version", "Objekt", w);
  for (auto& [id, zaehler] : w.objekt) {
    std::uint64_t n = 0;
    if (auto r = felder::lies("version", zaehler, n); !r) return r;
    // A repeated device id keeps the later counter.
    ziel.insert_or_assign(ziel.end(), std::move(id), n);
  }
  return {};
}

// One field's value into the entry; the same for the tree and the stream reader.
Ergebnis<> feld_lesen(EintragFeld feld, json::Wert& wert, Eintrag& e) {
  const std::string_view name = FELDNAMEN[static_cast<std::size_t>(feld)];
  // The type of the target member picks the lies overload and with it the range: groesse is
  // unsigned and refuses -5, geaendert is signed and takes it.
  switch (feld) {
    case EintragFeld::Pfad: return felder::lies(name, wert, e.pfad);
    case EintragFeld::Groesse: return felder::lies(name, wert, e.groesse);
    case EintragFeld::Geaendert: return felder::lies(name, wert, e.geaendert);
    case EintragFeld::Hash:
      // Null passes both tests and leaves the hash of the fresh entry empty, so a null and an
      // absent key give the same entry.
      if (wert.art == json::Wert::Art::Text)
        e.hash = std::move(wert.text);
      else if (wert.art != json::Wert::Art::Null)
        return felder::falsche_art(name, "Text oder null", wert);
      return {};
    case EintragFeld::Version: return version_lesen(wert, e.version);
    case EintragFeld::Autor: return felder::lies(name, wert, e.autor);
  }
  return {};
}

// A key met a second time refuses the entry.
Ergebnis<> feld_nehmen(EintragFeld feld, std::uint32_t& genommen) {
  // Version is field 4, so its bit is 16.
  const auto bit = 1u << static_cast<std::uint32_t>(feld);
  if (genommen & bit) return felder::doppelt(FELDNAMEN[static_cast<std::size_t>(feld)]);
  genommen |= bit;
  return {};
}

// "hash" alone may be missing; the others are named in field order.
Ergebnis<> vollstaendig(std::uint32_t genommen) {
  // An entry without a hash has the mask 1 + 2 + 4 + 16 + 32 = 55 and passes; with a hash it is
  // 63.
  for (std::uint32_t i = 0; i < FELDNAMEN.size(); ++i)
    if (i != static_cast<std::uint32_t>(EintragFeld::Hash) && !(genommen & (1u << i)))
      return felder::fehlt(FELDNAMEN[i]);
  return {};
}

// Stands in for a container of which only the start event is known, so that the type checks of the
// tree reader can refuse it with the same message.
json::Wert leer(json::Wert::Art art) {
  json::Wert w;
  w.art = art;
  return w;
}

}  // namespace

void eintrag_kodieren(const Eintrag& e, std::string& aus) {
  json::Schreiber s(aus);
  eintrag_kodieren(e, s);
}

void eintrag_kodieren(const Eintrag& e, json::Schreiber& s) {
  s.objekt();
  s.schluessel("pfad").text(e.pfad);
  s.schluessel("groesse").zahl(e.groesse);
  s.schluessel("geaendert").zahl(e.geaendert);
  s.schluessel("hash").text_oder_null(e.hash);
  s.schluessel("version").objekt();
  for (const auto& [id, n] : e.version) s.schluessel(id).zahl(n);
  s.ende();
  s.schluessel("autor").text(e.autor);
  s.ende();
}

std::optional<EintragFeld> eintrag_feld_erkennen(std::string_view s) {
  for (std::size_t i = 0; i < FELDNAMEN.size(); ++i)
    if (s == FELDNAMEN[i]) return static_cast<EintragFeld>(i);
  return std::nullopt;
}

std::optional<EintragFeld> eintrag_feld_erkennen(std::span<const std::uint8_t> s) {
  return eintrag_feld_erkennen(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

Ergebnis<Eintrag> eintrag_objekt_dekodieren(json::Wert&& w) {
  if (w.art != json::Wert::Art::Objekt) return felder::falsche_art("eintraege", "Objekt", w);
  Eintrag e;
  std::uint32_t genommen = 0;
  for (auto& [schluessel, wert] : w.objekt) {
    auto feld = eintrag_feld_erkennen(schluessel);
    if (!feld) continue;
    // Runs before the value is read, so a repeated key cannot overwrite the first value.
    if (auto r = feld_nehmen(*feld, genommen); !r) return std::move(r).fehler();
    if (auto r = feld_lesen(*feld, wert, e); !r) return std::move(r).fehler();
  }
  if (auto r = vollstaendig(genommen); !r) return std::move(r).fehler();
  return e;
}

Ergebnis<std::vector<Eintrag>> eintrag_dekodieren(json::Wert&& w) {
  if (w.art != json::Wert::Art::Liste) return felder::falsche_art("eintraege", "Liste", w);
  std::vector<Eintrag> liste;
  liste.reserve(w.liste.size());
  for (auto& element : w.liste) {
    auto e = eintrag_objekt_dekodieren(std::move(element));
    if (!e) return std::move(e).fehler();
    liste.push_back(std::move(*e));
  }
  return liste;
}

namespace intern {

void EintraegeStrom::scheitern(Fehler f) {
  // The first error wins, which is also the one the tree reader would return.
  if (!fehler_) fehler_ = std::move(f);
}

void EintraegeStrom::start(bool objekt) {
  // Counted before the early return, since the depth must stay right while a value is skipped or
  // after an error; ende relies on it to find the closing of the skipped value and of the array.
  ++tiefe_;
  if (fehler_ || ueberspringen_bis_ >= 0) return;
  const auto art = objekt ? json::Wert::Art::Objekt : json::Wert::Art::Liste;
  switch (ort_) {
    case Ort::Liste:
      if (!objekt) return scheitern(felder::falsche_art("eintraege", "Objekt", leer(art)));
      ort_ = Ort::Eintrag;
      // ende moved the previous entry out, so the entry, the mask and the current field all start
      // anew here.
      eintrag_ = Eintrag{};
      genommen_ = 0;
      feld_.reset();
      return;
    case Ort::Eintrag: {
      if (!feld_) {  // an unknown key's value, skipped whole
        // An entry's members sit at depth 2. An unknown key's array raises the depth to 3 and
        // stores 2, and the end event that brings the depth back to 2 stops the skipping.
        ueberspringen_bis_ = tiefe_ - 1;
        return;
      }
      if (*feld_ == EintragFeld::Version && objekt) {
        ort_ = Ort::Version;
        return;
      }
      // Every container that gets here is refused, since no field but the version takes an object
      // and none takes a list.
      auto w = leer(art);
      if (auto r = feld_lesen(*feld_, w, eintrag_); !r) scheitern(std::move(r).fehler());
      return;
    }
    case Ort::Version: {
      // A counter can never be a container, so lies refuses this value and supplies the message.
      auto w = leer(art);
      std::uint64_t n = 0;
      if (auto r = felder::lies("version", w, n); !r) scheitern(std::move(r).fehler());
      return;
    }
  }
}

void EintraegeStrom::ende() {
  --tiefe_;
  // Depth 0 is the end of the array itself, which closes no entry.
  if (tiefe_ == 0 || fehler_) return;
  if (ueberspringen_bis_ >= 0) {
    if (tiefe_ == ueberspringen_bis_) ueberspringen_bis_ = -1;
    return;
  }
  switch (ort_) {
    case Ort::Version: ort_ = Ort::Eintrag; return;
    case Ort::Eintrag:
      if (auto r = vollstaendig(genommen_); !r) return scheitern(std::move(r).fehler());
      liste_.push_back(std::move(eintrag_));
      ort_ = Ort::Liste;
      return;
    case Ort::Liste: return;
  }
}

void EintraegeStrom::schluessel(const std::string& k) {
  if (fehler_ || ueberspringen_bis_ >= 0) return;
  if (ort_ == Ort::Eintrag) {
    // An unknown key clears the field; wert then drops a plain value and start skips a container.
    feld_ = eintrag_feld_erkennen(k);
    if (feld_)
      if (auto r = feld_nehmen(*feld_, genommen_); !r) scheitern(std::move(r).fehler());
  } else if (ort_ == Ort::Version) {
    // The counter arrives as a separate event, so the device id is kept until wert takes it.
    version_id_ = k;
  }
}

void EintraegeStrom::wert(json::Wert&& w) {
  if (fehler_ || ueberspringen_bis_ >= 0) return;
  switch (ort_) {
    case Ort::Liste: return scheitern(felder::falsche_art("eintraege", "Objekt", w));
    case Ort::Eintrag:
      if (feld_)
        if (auto r = feld_lesen(*feld_, w, eintrag_); !r) scheitern(std::move(r).fehler());
      return;
    case Ort::Version: {
      std::uint64_t n = 0;
      if (auto r = felder::lies("version", w, n); !r) return scheitern(std::move(r).fehler());
      // A repeated device id keeps the later counter.
      eintrag_.version.insert_or_assign(eintrag_.version.end(), std::move(version_id_), n);
      return;
    }
  }
}

Ergebnis<std::vector<Eintrag>> EintraegeStrom::ergebnis() && {
  // Entries finished before an error are not handed out: one refused element refuses the list.
  if (fehler_) return std::move(*fehler_);
  return std::move(liste_);
}

}  // namespace intern

}  // namespace fennik::proto
