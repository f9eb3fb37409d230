#pragma once
// The wire messages both application protocols speak: `Nachricht` with its
// fourteen variants and the values nested in them (`Anliegen`, `Grund`,
// `HalloArt`, `DateiInfo`, `Eintrag`), their exact compact JSON text, and
// the strict reader of that text.  Also `Fehlt`, the error value of a
// refused file request.
//
//   nachricht_kodieren(n, aus)     appends {"t":"…",…} with every field, in order
//   nachricht_dekodieren(body)     one message or a refusal (never a partial one)
//
// The reader judges the form only: the tag "t" may stand anywhere, unknown
// keys are skipped, every key of the variant is required exactly once.  A
// message written as an array, a name written as an object and a purpose
// given by its number are not accepted; an unsigned field refuses "-0".

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "proto/eintrag.h"
#include "proto/json.h"

namespace fennik::proto {

inline constexpr std::uint32_t PROTOKOLLVERSION = 1;

enum class Grund : std::uint8_t {
  FalscherCode,
  ZuVieleVersuche,
  SchonVergeben,
  FalscheArt,
  Version,
  Abgelehnt,
  NichtGekoppelt,
  OrdnerUnbekannt,
  Pausiert,
  Beschaeftigt,
  Gesperrt,
  Fehlt,
};
inline constexpr int GRUENDE = 12;

// "Gesperrt" – the name the error `Fehlt` shows.
std::string_view grund_name(Grund g);
// "gesperrt" – the wire form, without quotation marks.
std::string_view grund_text(Grund g);

enum class HalloArt : std::uint8_t { Senden, Koppeln };

std::string_view halloart_text(HalloArt a);

struct DateiInfo {
  std::string pfad;  // relative, "/" separated
  std::uint64_t groesse = 0;

  bool operator==(const DateiInfo&) const = default;
};

// The purpose of a greeting between partners, tagged by "a".
struct Anliegen {
  struct Gruss {
    bool operator==(const Gruss&) const = default;
  };
  struct Abgleich {
    std::string ordner;
    bool operator==(const Abgleich&) const = default;
  };
  struct Einladung {
    std::string ordner;
    std::string name;
    bool operator==(const Einladung&) const = default;
  };
  struct Absage {
    std::string ordner;
    bool operator==(const Absage&) const = default;
  };
  struct Entkoppelt {
    bool operator==(const Entkoppelt&) const = default;
  };
  using Variante = std::variant<Gruss, Abgleich, Einladung, Absage, Entkoppelt>;

  Variante wert;

  Anliegen() = default;
  template <class T>
    requires std::is_constructible_v<Variante, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Anliegen>)
  Anliegen(T&& w) : wert(std::forward<T>(w)) {}

  template <class T>
  const T* als() const { return std::get_if<T>(&wert); }
  template <class T>
  T* als() { return std::get_if<T>(&wert); }

  bool operator==(const Anliegen&) const = default;
};

enum class NachrichtArt : std::uint8_t {
  Hallo,
  Abgelehnt,
  Angebot,
  Annahme,
  KoppelAngebot,
  KoppelAntwort,
  Fertig,
  Gruss,
  Willkommen,
  Manifest,
  HoleNr,
  Hole,
  Datei,
  Fehlt,
};
inline constexpr int NACHRICHTARTEN = 14;

// "hallo", "koppel_angebot", … – the tag under "t".
std::string_view nachricht_tag(NachrichtArt art);

// The variants, each also known as Nachricht::<Name>.  They live outside
// Nachricht so that they are complete types before the variant is formed.
namespace nachricht {

struct Hallo {
  std::uint32_t version = PROTOKOLLVERSION;
  HalloArt art = HalloArt::Senden;
  std::string pruefung;  // last three digits of the code
  std::string name;
  bool fortsetzen = false;
  bool operator==(const Hallo&) const = default;
};
struct Abgelehnt {
  Grund grund = Grund::Abgelehnt;
  bool operator==(const Abgelehnt&) const = default;
};
struct Angebot {
  std::string name;
  std::vector<DateiInfo> dateien;
  std::uint64_t gesamt = 0;
  bool operator==(const Angebot&) const = default;
};
struct Annahme {
  bool ja = false;
  bool operator==(const Annahme&) const = default;
};
struct KoppelAngebot {
  std::string name;
  std::string id;  // the offering side's endpoint id, 64 hex characters
  bool operator==(const KoppelAngebot&) const = default;
};
struct KoppelAntwort {
  bool ja = false;
  bool operator==(const KoppelAntwort&) const = default;
};
struct Fertig {
  bool operator==(const Fertig&) const = default;
};
struct Gruss {
  std::uint32_t version = PROTOKOLLVERSION;
  std::string name;
  Anliegen anliegen;
  bool operator==(const Gruss&) const = default;
};
struct Willkommen {
  std::string name;
  bool operator==(const Willkommen&) const = default;
};
struct Manifest {
  std::vector<Eintrag> eintraege;  // in pfad order
  bool operator==(const Manifest&) const = default;
};
struct HoleNr {
  std::uint32_t nr = 0;  // position in the offer's dateien
  std::uint64_t ab = 0;
  bool operator==(const HoleNr&) const = default;
};
struct Hole {
  std::string pfad;
  std::string hash;
  std::uint64_t ab = 0;
  bool operator==(const Hole&) const = default;
};
struct Datei {
  std::uint64_t groesse = 0;
  std::uint64_t ab = 0;  // the bytes from ab to groesse and the digest follow raw
  bool operator==(const Datei&) const = default;
};
struct Fehlt {
  Grund grund = Grund::Fehlt;
  bool operator==(const Fehlt&) const = default;
};

}  // namespace nachricht

struct Nachricht {
  using Hallo = nachricht::Hallo;
  using Abgelehnt = nachricht::Abgelehnt;
  using Angebot = nachricht::Angebot;
  using Annahme = nachricht::Annahme;
  using KoppelAngebot = nachricht::KoppelAngebot;
  using KoppelAntwort = nachricht::KoppelAntwort;
  using Fertig = nachricht::Fertig;
  using Gruss = nachricht::Gruss;
  using Willkommen = nachricht::Willkommen;
  using Manifest = nachricht::Manifest;
  using HoleNr = nachricht::HoleNr;
  using Hole = nachricht::Hole;
  using Datei = nachricht::Datei;
  using Fehlt = nachricht::Fehlt;

  // In the order of NachrichtArt.
  using Variante = std::variant<Hallo, Abgelehnt, Angebot, Annahme, KoppelAngebot, KoppelAntwort, Fertig, Gruss,
                                Willkommen, Manifest, HoleNr, Hole, Datei, Fehlt>;

  Variante wert;

  Nachricht() = default;
  template <class T>
    requires std::is_constructible_v<Variante, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Nachricht>)
  Nachricht(T&& w) : wert(std::forward<T>(w)) {}

  NachrichtArt art() const { return static_cast<NachrichtArt>(wert.index()); }
  template <class T>
  bool ist() const { return std::holds_alternative<T>(wert); }
  template <class T>
  const T* als() const { return std::get_if<T>(&wert); }
  template <class T>
  T* als() { return std::get_if<T>(&wert); }

  bool operator==(const Nachricht&) const = default;
};

// The error value of a refused file request: the reason the serving side
// sent with "fehlt".  Carried in a Fehler: `Fehlt{g}.fehler()`, recognised
// with `f.als<Fehlt>()`.
struct Fehlt {
  Grund grund = Grund::Fehlt;

  // "Datei nicht verfügbar (Gesperrt)"
  std::string text() const;
  // "Fehlt(Gesperrt)"
  std::string debug() const;
  Fehler fehler() const;

  bool operator==(const Fehlt&) const = default;
};

// --- writing -----------------------------------------------------------------

void nachricht_kodieren(const Nachricht& n, std::string& aus);
// Writes the value of a gruss's member "anliegen", {"a":…,…}.
void anliegen_kodieren(const Anliegen& a, json::Schreiber& schreiber);
// Writes the JSON string, e.g. "pausiert" with its quotation marks.
void grund_kodieren(Grund g, std::string& aus);

// --- reading -----------------------------------------------------------------

// One frame body: exactly one JSON object (whitespace around it allowed),
// nesting budget 128.
Ergebnis<Nachricht> nachricht_dekodieren(std::string_view body);
// The same rules applied to a value already read with json::lesen.
Ergebnis<Nachricht> nachricht_dekodieren(json::Wert&& wert);

// The value of "t".
Ergebnis<NachrichtArt> nachricht_tag_erkennen(const json::Wert& w);
Ergebnis<HalloArt> halloart_dekodieren(const json::Wert& w);
Ergebnis<Grund> grund_dekodieren(const json::Wert& w);
// The value of "dateien"; strings are moved out of `w`.
Ergebnis<std::vector<DateiInfo>> dateiinfo_dekodieren(json::Wert&& w);
// The value of "anliegen"; strings are moved out of `w`.
Ergebnis<Anliegen> anliegen_dekodieren(json::Wert&& w);

}  // namespace fennik::proto
