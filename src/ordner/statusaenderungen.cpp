/*
 * Edits the activity log and the list of locked paths in a folder's status; the first two
 * functions take `stand_sperre` themselves, while the removal works on a bare list and leaves
 * locking to its caller.
 */
#include "ordner/statusaenderungen.h"

#include <algorithm>

#include "scan/scan.h"

namespace fennik::ordner {

void aktivitaet_eintragen(OrdnerArbeiter& arbeiter, std::string wer, AktivitaetArt art, std::string pfad) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  auto& verlauf = arbeiter.stand.verlauf;
  verlauf.push_front(Aktivitaet{scan::jetzt_ms(), std::move(wer), art, std::move(pfad)});
  // New lines enter at the front, so a 61st line pushes out the oldest.
  if (verlauf.size() > VERLAUF_HOECHSTENS) verlauf.resize(VERLAUF_HOECHSTENS);
}

void gesperrt_vermerken(OrdnerArbeiter& arbeiter, const std::string& pfad) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  auto& gesperrt = arbeiter.stand.gesperrt;
  if (std::find(gesperrt.begin(), gesperrt.end(), pfad) == gesperrt.end()) gesperrt.push_back(pfad);
}

void gesperrt_austragen(std::vector<std::string>& gesperrt, std::string_view pfad) {
  std::erase_if(gesperrt, [&](const std::string& p) { return p == pfad; });
}

}  // namespace fennik::ordner
