/*
 * Does the arithmetic behind a transfer's progress display. The caller keeps a Messung between
 * calls and passes in running totals; each accepted sample updates it and gives a rate and perhaps
 * a remaining time. Two counting functions turn per-file state into the totals, and the writer
 * puts the combined result out as JSON.
 */
#include "schnell/fortschritt.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "proto/json.h"

namespace fennik::schnell {
namespace {

// Truncating and saturating: negative or NaN give 0, 2^64 and beyond the maximum.
std::uint64_t saettigen(double x) {
  // Negated because comparisons with NaN are false: a test for x <= 0 would let NaN reach the
  // cast, which is undefined for it.
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::optional<Schaetzung> fortschritt_berechnen(Messung& messung, std::uint64_t fertig, std::uint64_t gesamt,
                                                Uhr::time_point jetzt) {
  const auto vergangen = std::max(jetzt - messung.zeit_zuletzt, Uhr::duration::zero());
  if (vergangen < MESSABSTAND) return std::nullopt;

  // A total that went backwards counts as no movement; the unsigned subtraction would otherwise
  // wrap to a huge sample.
  const auto neu = fertig > messung.fertig_zuletzt ? fertig - messung.fertig_zuletzt : 0;
  const double sekunden = std::chrono::duration<double>(vergangen).count();
  const double probe = static_cast<double>(neu) / sekunden;
  // A stall, or the first bytes after one: no rate, and the bytes after
  // these start afresh (a sample across the stall would be far too low).
  const bool still = jetzt - messung.bewegt_zuletzt >= STILLSTAND;
  // Must follow the computation of `still`, or the first bytes after a stall would hide it.
  if (neu > 0) messung.bewegt_zuletzt = jetzt;
  // With a rate of 1000 and a sample of 2000 the new rate is 700 + 600 = 1300. A rate of 0 has
  // nothing to blend with, so the sample is taken whole.
  if (still)
    messung.rate = 0;
  else
    messung.rate = messung.rate == 0 ? probe : 0.7 * messung.rate + 0.3 * probe;
  messung.zeit_zuletzt = jetzt;
  messung.fertig_zuletzt = fertig;

  Schaetzung s{saettigen(messung.rate), std::nullopt};
  // Also keeps the division below away from a rate of zero, as after a stall.
  if (messung.rate > 1.0) {
    const auto offen = gesamt > fertig ? gesamt - fertig : 0;
    // Rounded up: 1000 bytes left at 300 per second are 3.33 s, shown as 4, so 0 appears only when
    // nothing is left.
    const auto rest = saettigen(std::ceil(static_cast<double>(offen) / messung.rate));
    if (rest <= REST_MAX) s.rest = rest;
  }
  return s;
}

Zaehlstand gesendet_zaehlen(std::span<const pfad::Angebotsdatei> dateien, std::span<const std::uint64_t> zaehler) {
  Zaehlstand z;
  const auto n = std::min(dateien.size(), zaehler.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A counter of 120 for a file of 100 bytes adds 100, so the sum can't pass the listed sizes.
    z.fertig += std::min(zaehler[i], dateien[i].groesse);
    if (zaehler[i] >= dateien[i].groesse) ++z.dateien_fertig;
  }
  return z;
}

Lieferstand geliefert_zaehlen(std::span<const pfad::Angebotsdatei> dateien, std::span<const Lieferung> ausgang) {
  Lieferstand l;
  const auto n = std::min(dateien.size(), ausgang.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Files still Offen enter none of the three counts, so the counts may add up to less than the
    // offer.
    if (ausgang[i] == Lieferung::Angefragt) {
      l.bytes += dateien[i].groesse;
      ++l.dateien;
    } else if (ausgang[i] == Lieferung::NichtLesbar) {
      ++l.nicht_lesbar;
    }
  }
  return l;
}

void fortschritt_schreiben(std::string& aus, const Fortschritt& f) {
  proto::json::Schreiber w(aus);
  fortschritt_schreiben(w, f);
}

void fortschritt_schreiben(proto::json::Schreiber& w, const Fortschritt& f) {
  w.objekt()
      .schluessel("fertig").zahl(f.fertig)
      .schluessel("gesamt").zahl(f.gesamt)
      .schluessel("dateien_fertig").zahl(f.dateien_fertig)
      .schluessel("dateien_gesamt").zahl(f.dateien_gesamt)
      .schluessel("datei").text(f.datei)
      .schluessel("rate").zahl(f.rate)
      .schluessel("rest").zahl_oder_null(f.rest)
      .ende();
}

}  // namespace fennik::schnell
