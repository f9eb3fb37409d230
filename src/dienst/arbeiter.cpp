/*
 * Builds, replaces and stops the worker of a shared folder, and keeps its manifest, hash index,
 * counts and state files in step. A start loads the state files and counts them, attaches the
 * watcher, then publishes the worker in the service's map and launches its task. Manifest changes
 * made here update the hash index in the same call, which the search by content relies on. Saving
 * renders text under the locks and leaves the writing to the worker's two Schreibfolge members.
 */
#include "dienst/arbeiter.h"

#include <asio/strand.hpp>

#include "dienst/datenordner.h"
#include "dienst/zustandszugriffe.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/aufgabe.h"

namespace fennik::dienst {

namespace {

constexpr std::string_view KONFLIKT_MARKE = " (Konflikt \xE2\x80\x93 ";

// True when no component of the full path is an ignored name.
bool pfad_zaehlt(const std::filesystem::path& pfad) {
  // The components are tested one by one, so an ignored folder also rules out everything below it.
  for (const auto& teil : pfad)
    if (pfad::name_ignorieren(teil.native())) return false;
  return true;
}

}  // namespace

void ordner_anhalten(OrdnerArbeiter& arbeiter) {
  // The token goes first, so the task is already told to end while the drop of the watcher may
  // still be waiting.
  arbeiter.abschaltung.abbrechen();
  std::optional<plattform::system::Beobachter> beobachter;
  {
    std::lock_guard sperre(arbeiter.beobachter_sperre);
    beobachter = std::move(arbeiter.beobachter);
    // Moving from an optional leaves it engaged with a moved-from watcher; the reset makes the
    // member really empty.
    arbeiter.beobachter.reset();
  }
  // Dropped outside the lock: this waits for a handler call that is running.
}

void aenderung_bemerken(plattform::laufzeit::Wecker& wecker, const Ergebnis<plattform::system::Aenderung>& ergebnis) {
  // A watcher error wakes nobody.
  if (!ergebnis) return;
  for (const auto& pfad : ergebnis->pfade) {
    if (!pfad_zaehlt(pfad)) continue;
    // One wake-up covers the whole batch, so the remaining paths need no look.
    wecker.wecken();
    return;
  }
}

void ordner_zaehlen(OrdnerArbeiter& arbeiter) {
  std::lock_guard manifest(arbeiter.manifest_sperre);
  std::lock_guard stand(arbeiter.stand_sperre);
  auto& s = arbeiter.stand;
  s.dateien = 0;
  s.groesse = 0;
  s.konflikte.clear();
  for (const auto& [pfad, eintrag] : arbeiter.manifest) {
    // An entry without a hash is not a live file: it counts neither as a file nor in bytes.
    if (!eintrag.hash) continue;
    ++s.dateien;
    s.groesse += eintrag.groesse;
    // Only the last component is searched, so a marker in a folder's name does not make its files
    // conflict copies. For "a/b.txt" the slash is at 1 and the name is "b.txt".
    const auto schnitt = eintrag.pfad.rfind('/');
    const std::string_view name =
        schnitt == std::string::npos ? std::string_view(eintrag.pfad) : std::string_view(eintrag.pfad).substr(schnitt + 1);
    if (name.find(KONFLIKT_MARKE) != std::string_view::npos) s.konflikte.push_back(eintrag.pfad);
  }
}

namespace {

void index_austragen(OrdnerArbeiter& arbeiter, const std::string& pfad, const proto::Eintrag& e) {
  if (!e.hash) return;
  auto pfade = arbeiter.nach_hash.find(*e.hash);
  if (pfade == arbeiter.nach_hash.end()) return;
  pfade->second.erase(pfad);
  // A hash whose last path is gone leaves the index, so it does not grow with contents no longer
  // present.
  if (pfade->second.empty()) arbeiter.nach_hash.erase(pfade);
}

void index_eintragen(OrdnerArbeiter& arbeiter, const std::string& pfad, const proto::Eintrag& e) {
  if (e.hash) arbeiter.nach_hash[*e.hash].insert(pfad);
}

}  // namespace

void manifest_eintragen(OrdnerArbeiter& arbeiter, proto::Eintrag eintrag) {
  auto alt = arbeiter.manifest.find(eintrag.pfad);
  if (alt != arbeiter.manifest.end()) {
    // The old entry must leave the index before it is overwritten, because its hash is the key to
    // find it by.
    index_austragen(arbeiter, alt->first, alt->second);
    alt->second = std::move(eintrag);
  } else {
    // The key is copied from the entry before the entry is moved, since a pair builds its first
    // member before its second.
    alt = arbeiter.manifest.emplace(eintrag.pfad, std::move(eintrag)).first;
  }
  index_eintragen(arbeiter, alt->first, alt->second);
}

void manifest_ersetzen(OrdnerArbeiter& arbeiter, Eintraege manifest) {
  arbeiter.manifest = std::move(manifest);
  arbeiter.nach_hash.clear();
  for (const auto& [pfad, e] : arbeiter.manifest) index_eintragen(arbeiter, pfad, e);
}

std::optional<proto::Eintrag> anderswo_mit_hash(const OrdnerArbeiter& arbeiter, const std::string& hash,
                                                std::string_view pfad) {
  auto pfade = arbeiter.nach_hash.find(hash);
  if (pfade == arbeiter.nach_hash.end()) return std::nullopt;
  for (const auto& p : pfade->second) {
    if (p == pfad) continue;
    // Checked against the manifest itself: the index only points the way.
    auto e = arbeiter.manifest.find(p);
    // An entry without a hash never equals one, so it is passed over. The result is a copy and
    // stays valid after the lock is released.
    if (e != arbeiter.manifest.end() && e->second.hash == hash) return e->second;
  }
  return std::nullopt;
}

void zustand_speichern(OrdnerArbeiter& arbeiter) {
  // The text is made under the lock and so shows one consistent manifest; it is handed over only
  // after the lock is released. The log follows under its own lock, never nested in this one.
  auto manifest = [&] {
    std::lock_guard sperre(arbeiter.manifest_sperre);
    return arbeiter.manifest_folge.entwurf_machen(manifest_text(arbeiter.manifest));
  }();
  arbeiter.manifest_folge.abgeben(std::move(manifest), arbeiter.ausfuehrer);
  auto verlauf = [&] {
    std::lock_guard sperre(arbeiter.stand_sperre);
    return arbeiter.verlauf_folge.entwurf_machen(verlauf_text(arbeiter.stand.verlauf));
  }();
  arbeiter.verlauf_folge.abgeben(std::move(verlauf), arbeiter.ausfuehrer);
}

void zustand_abwarten(OrdnerArbeiter& arbeiter) {
  arbeiter.manifest_folge.abwarten();
  arbeiter.verlauf_folge.abwarten();
}

void ordner_starten(const std::shared_ptr<Dienst>& dienst, const OrdnerEinst& einst) {
  // The id names the state files: only its one form may build a path.
  if (!ordner_id_gueltig(einst.id)) return;

  auto arbeiter = std::make_shared<OrdnerArbeiter>();
  arbeiter->id = einst.id;
  arbeiter->name = einst.name;
  arbeiter->pfad = einst.pfad;
  arbeiter->eigene_id = dienst->eigene_id;
  arbeiter->manifestdatei = manifestdatei_fuer(dienst->datenordner, einst.id);
  arbeiter->datenordner = datenordner_unter(dienst->datenordner, einst.pfad);
  arbeiter->stille = dienst->abgleich.stille;
  arbeiter->ausfuehrer = dienst->ausfuehrer;
  // A worker this one replaces may still have saves on their way.
  if (auto alt = arbeiter_finden(*dienst, einst.id)) zustand_abwarten(*alt);
  // No lock is taken: nobody else can reach the new worker yet. The counts below need the manifest
  // in place.
  manifest_ersetzen(*arbeiter, manifestdatei_laden(arbeiter->manifestdatei));
  arbeiter->stand.verlauf = verlaufdatei_laden(verlaufdatei_fuer(arbeiter->manifestdatei));
  ordner_zaehlen(*arbeiter);

  // A folder that is missing now stays without a watcher; its task's rounds
  // still find its changes.
  auto beobachter = plattform::system::Beobachter::starten(
      arbeiter->pfad, [wecker = arbeiter->wecker](Ergebnis<plattform::system::Aenderung> e) mutable {
        // The handler captures the waker and not the worker, which owns the watcher; a shared
        // pointer here would keep both alive for good.
        aenderung_bemerken(wecker, e);
      });
  if (beobachter) {
    std::lock_guard sperre(arbeiter->beobachter_sperre);
    arbeiter->beobachter = std::move(*beobachter);
  }

  // The task needs a reference of its own, as the other one is moved into the map below.
  auto fuer_aufgabe = arbeiter;
  // Declared outside the block so that the old worker is stopped after the map's lock is released:
  // stopping can wait for a running handler.
  std::shared_ptr<OrdnerArbeiter> alt;
  {
    std::lock_guard sperre(dienst->arbeiter_sperre);
    // For a new id this creates an empty slot, which leaves nothing to stop.
    auto& platz = dienst->arbeiter[einst.id];
    alt = std::move(platz);
    platz = std::move(arbeiter);
  }
  // Two workers of one folder would sync and save it side by side.
  if (alt) ordner_anhalten(*alt);
  if (dienst->abgleich.betreuen)
    plattform::laufzeit::aufgabe_starten(asio::make_strand(dienst->ausfuehrer),
                                         dienst->abgleich.betreuen(dienst, std::move(fuer_aufgabe)), "ordner_betreuen");
}

}  // namespace fennik::dienst
