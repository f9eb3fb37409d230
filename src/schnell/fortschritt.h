#pragma once
// Progress of a quick transfer as both ends show it.
//
//  - Fortschritt: bytes and files done and in total, the current file, the
//    smoothed rate and the seconds left;
//  - Messung / fortschritt_berechnen: one rate sample at most every 250 ms,
//    smoothed 0.7 old + 0.3 new, and the time left from it; no rate once no
//    byte moved for STILLSTAND, no time left beyond REST_MAX;
//  - gesendet_zaehlen: the sender's bytes and files done from its per-file
//    counters;
//  - fortschritt_schreiben: the JSON object the page gets.
// Pure computation: the caller passes the monotonic time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pfad/dateiliste.h"
#include "proto/json.h"

namespace fennik::schnell {

using Uhr = std::chrono::steady_clock;

struct Fortschritt {
  std::uint64_t fertig = 0;
  std::uint64_t gesamt = 0;
  std::uint32_t dateien_fertig = 0;
  std::uint32_t dateien_gesamt = 0;
  std::string datei;  // pfad of the file under way, empty when none
  std::uint64_t rate = 0;            // bytes per second
  std::optional<std::uint64_t> rest;  // seconds; none without an estimate

  bool operator==(const Fortschritt&) const = default;
};

struct Messung {
  std::uint64_t fertig_zuletzt = 0;
  double rate = 0;  // 0: no sample yet
  Uhr::time_point zeit_zuletzt{};
  Uhr::time_point bewegt_zuletzt{};  // the last sample that saw new bytes

  static Messung beginnen(std::uint64_t fertig, Uhr::time_point jetzt) { return {fertig, 0, jetzt, jetzt}; }
};

inline constexpr std::chrono::milliseconds MESSABSTAND{250};
// A transfer that moved no byte for this long has no rate: a stall shows as
// waiting, not as a frozen or ever-growing estimate.  The first bytes after
// it have none either; the next sample starts the rate afresh.
inline constexpr std::chrono::seconds STILLSTAND{3};
// Estimates beyond this are noise of a rate near zero and are left out.
inline constexpr std::uint64_t REST_MAX = 99 * 3600;

struct Schaetzung {
  std::uint64_t rate = 0;
  std::optional<std::uint64_t> rest;

  bool operator==(const Schaetzung&) const = default;
};

// None (and `messung` unchanged) when the last sample is less than 250 ms old.
std::optional<Schaetzung> fortschritt_berechnen(Messung& messung, std::uint64_t fertig, std::uint64_t gesamt,
                                                Uhr::time_point jetzt);

struct Zaehlstand {
  std::uint64_t fertig = 0;
  std::uint32_t dateien_fertig = 0;

  bool operator==(const Zaehlstand&) const = default;
};

// Over the files that have a counter: each adds at most its own size, and
// counts as done once its counter reaches its size (an empty file at once).
Zaehlstand gesendet_zaehlen(std::span<const pfad::Angebotsdatei> dateien, std::span<const std::uint64_t> zaehler);

// What became of an offered file on the sending side: never asked for,
// asked for (the last request), or answered with `fehlt`.
enum class Lieferung : std::uint8_t { Offen, Angefragt, NichtLesbar };

struct Lieferstand {
  std::uint64_t bytes = 0;         // of the files handed over
  std::uint32_t dateien = 0;       // handed over
  std::uint32_t nicht_lesbar = 0;  // answered with `fehlt`

  bool operator==(const Lieferstand&) const = default;
};

// What the receiver got of the offer, as far as the sender can tell once it
// said `fertig`: it asks for one file after another and says so only when
// every file it asked for is in, so a file asked for and not refused is one
// handed over (whether the receiver could store it, it does not tell).
Lieferstand geliefert_zaehlen(std::span<const pfad::Angebotsdatei> dateien, std::span<const Lieferung> ausgang);

// {"fertig":…,"gesamt":…,"dateien_fertig":…,"dateien_gesamt":…,"datei":"…","rate":…,"rest":…|null}
void fortschritt_schreiben(std::string& aus, const Fortschritt& f);
// The same object as the next value of `w`.
void fortschritt_schreiben(proto::json::Schreiber& w, const Fortschritt& f);

}  // namespace fennik::schnell
