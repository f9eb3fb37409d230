/*
 * Turns a folder's in-memory state into JSON and saves it, and makes small locked changes to its
 * status. The manifest is guarded by manifest_sperre, log and locked list by stand_sperre; the two
 * locks are never held together here.
 */
#include "ordner/zustand.h"

#include <algorithm>

#include "plattform/system/datei.h"
#include "proto/json.h"
#include "scan/scan.h"

namespace fennik::ordner {

std::string manifest_text(const Eintraege& eintraege) {
  std::string aus;
  proto::json::Schreiber w(aus);
  w.objekt().schluessel("eintraege").objekt();
  for (const auto& [pfad, eintrag] : eintraege) proto::eintrag_kodieren(eintrag, w.schluessel(pfad));
  w.ende().ende();
  return aus;
}

std::string verlauf_text(const std::deque<Aktivitaet>& verlauf) {
  std::string aus;
  proto::json::Schreiber(aus).liste(verlauf, [](proto::json::Schreiber& w, const Aktivitaet& a) {
    w.objekt()
        .schluessel("zeit").zahl(a.zeit)
        .schluessel("wer").text(a.wer)
        .schluessel("art").text(dienst::art_text(a.art))
        .schluessel("pfad").text(a.pfad)
        .ende();
  });
  return aus;
}

void ordner_speichern(OrdnerArbeiter& arbeiter) {
  // Each snapshot is copied under its own lock, which is released before the file is written. The
  // two are taken at different moments, so the saved log can already hold an activity newer than
  // the saved manifest.
  std::string manifest;
  {
    std::lock_guard sperre(arbeiter.manifest_sperre);
    manifest = manifest_text(arbeiter.manifest);
  }
  (void)plattform::system::datei_sicher_schreiben(arbeiter.manifestdatei, manifest);
  std::deque<Aktivitaet> verlauf;
  {
    std::lock_guard sperre(arbeiter.stand_sperre);
    verlauf = arbeiter.stand.verlauf;
  }
  (void)plattform::system::datei_sicher_schreiben(dienst::verlaufdatei_fuer(arbeiter.manifestdatei),
                                                  verlauf_text(verlauf));
}

void aktivitaet_eintragen(OrdnerArbeiter& arbeiter, std::string wer, AktivitaetArt art, std::string pfad) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  auto& verlauf = arbeiter.stand.verlauf;
  verlauf.push_front(Aktivitaet{scan::jetzt_ms(), std::move(wer), art, std::move(pfad)});
  // New entries go in at the front, so cutting the tail drops the oldest.
  if (verlauf.size() > VERLAUF_HOECHSTENS) verlauf.resize(VERLAUF_HOECHSTENS);
}

void gesperrt_vermerken(OrdnerArbeiter& arbeiter, const std::string& pfad) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  auto& gesperrt = arbeiter.stand.gesperrt;
  if (std::find(gesperrt.begin(), gesperrt.end(), pfad) == gesperrt.end()) gesperrt.push_back(pfad);
}

// Takes no lock itself: a caller passing stand.gesperrt must hold stand_sperre. pfad must not view
// a string inside the list, because erasing moves those strings.
void gesperrt_austragen(std::vector<std::string>& gesperrt, std::string_view pfad) {
  std::erase_if(gesperrt, [&](const std::string& p) { return p == pfad; });
}

}  // namespace fennik::ordner
