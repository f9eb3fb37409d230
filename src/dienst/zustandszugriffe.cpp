/*
 * Reads and changes the service's shared state: the settings under `speicher_sperre`, contact
 * times and failures under `kontakte_sperre`, the workers under `arbeiter_sperre`. The functions
 * take these locks themselves. The settings are altered under their lock and saved after it is
 * released; then, where needed, the change is reported and workers are woken. Lookups give out
 * copies or shared pointers, so that a caller holds nothing that dangles when the state changes
 * later.
 */
#include "dienst/zustandszugriffe.h"

#include <algorithm>

#include "dienst/arbeiter.h"
#include "dienst/datenordner.h"
#include "pfad/namen.h"
#include "plattform/system/pfade.h"

namespace fennik::dienst {

// A gap of exactly ONLINE_MS already counts as offline.
bool online_zu(std::int64_t zuletzt, std::int64_t jetzt) { return jetzt - zuletzt < ONLINE_MS; }

void einstellungen_speichern(Dienst& dienst) {
  auto entwurf = [&] {
    std::lock_guard sperre(dienst.speicher_sperre);
    // Number and text are taken under one lock, so a later change gets a higher number. Callers
    // must have released `speicher_sperre`, as it is taken here.
    return dienst.schreiber.entwurf_machen(dienst.speicher);
  }();
  dienst.schreiber.abgeben(std::move(entwurf), dienst.ausfuehrer);
}

void einstellungen_abwarten(Dienst& dienst) { dienst.schreiber.abwarten(); }

Speicher einstellungen_lesen(Dienst& dienst) {
  std::lock_guard sperre(dienst.speicher_sperre);
  return dienst.speicher;
}

bool partner_pruefen(Dienst& dienst, std::string_view partner_id) {
  std::lock_guard sperre(dienst.speicher_sperre);
  return std::any_of(dienst.speicher.partner.begin(), dienst.speicher.partner.end(),
                     [&](const Partner& p) { return p.id == partner_id; });
}

std::string partnername_lesen(Dienst& dienst, std::string_view partner_id) {
  std::lock_guard sperre(dienst.speicher_sperre);
  for (const auto& p : dienst.speicher.partner)
    if (p.id == partner_id) return p.name;
  return "?";
}

namespace {
// Under the settings lock.
const OrdnerEinst* ordner_in(const Speicher& s, std::string_view ordner_id) {
  // The pointer leads into the settings list and holds only while the lock does.
  for (const auto& o : s.ordner)
    if (o.id == ordner_id) return &o;
  return nullptr;
}
}  // namespace

std::optional<OrdnerEinst> ordner_finden(Dienst& dienst, std::string_view ordner_id) {
  std::lock_guard sperre(dienst.speicher_sperre);
  if (const auto* o = ordner_in(dienst.speicher, ordner_id)) return *o;
  return std::nullopt;
}

bool pause_pruefen(Dienst& dienst, std::string_view ordner_id) {
  std::lock_guard sperre(dienst.speicher_sperre);
  if (dienst.speicher.alle_pausiert) return true;
  const auto* o = ordner_in(dienst.speicher, ordner_id);
  // An unknown folder, such as one just removed, counts as paused.
  return !o || o->pausiert;
}

std::shared_ptr<OrdnerArbeiter> arbeiter_finden(Dienst& dienst, std::string_view ordner_id) {
  std::lock_guard sperre(dienst.arbeiter_sperre);
  auto it = dienst.arbeiter.find(std::string(ordner_id));
  return it == dienst.arbeiter.end() ? nullptr : it->second;
}

bool online_pruefen(Dienst& dienst, std::string_view partner_id) {
  const auto jetzt = dienst.uhr();
  std::lock_guard sperre(dienst.kontakte_sperre);
  const std::string id(partner_id);
  auto it = dienst.kontakte.find(id);
  // A recent contact is not enough: a recorded failure makes the partner offline at once, before
  // ONLINE_MS has passed.
  return it != dienst.kontakte.end() && online_zu(it->second, jetzt) && !dienst.fehlkontakte.contains(id);
}

void kontakt_fehlgeschlagen(Dienst& dienst, std::string_view partner_id, std::int64_t versucht) {
  const auto jetzt = dienst.uhr();
  bool war_online = false;
  {
    std::lock_guard sperre(dienst.kontakte_sperre);
    const std::string id(partner_id);
    auto it = dienst.kontakte.find(id);
    // With `versucht` 1000 and a contact at 1200, the partner was heard from after the failed
    // attempt, so the failure is ignored; equal times count the same way.
    if (it != dienst.kontakte.end() && it->second >= versucht) return;
    // Must be worked out before the failure is entered, which would make it false. Only the step
    // from online to offline is reported, not each further failure.
    war_online = it != dienst.kontakte.end() && online_zu(it->second, jetzt) && !dienst.fehlkontakte.contains(id);
    dienst.fehlkontakte[id] = jetzt;
  }
  if (war_online) dienst.melder->aenderung_melden();
}

bool kontakt_fehlt(Dienst& dienst, std::string_view partner_id) {
  std::lock_guard sperre(dienst.kontakte_sperre);
  return dienst.fehlkontakte.contains(std::string(partner_id));
}

std::string geraetename_lesen(Dienst& dienst, std::string_view geraet_id) {
  std::lock_guard sperre(dienst.speicher_sperre);
  // The own id has to match in full, while a partner is found by the start of its id; the first
  // match in the list gives the name.
  if (geraet_id == dienst.eigene_id) return dienst.speicher.name;
  for (const auto& p : dienst.speicher.partner)
    if (std::string_view(p.id).starts_with(geraet_id)) return p.name;
  return "?";
}

void kontakt_vermerken(Dienst& dienst, std::string_view partner_id, std::optional<std::string_view> name) {
  const auto jetzt = dienst.uhr();
  std::optional<std::int64_t> vorher;
  bool war_gescheitert = false;
  {
    std::lock_guard sperre(dienst.kontakte_sperre);
    // `try_emplace` leaves an existing time alone, so the previous contact can be read before it
    // is overwritten.
    auto [it, neu] = dienst.kontakte.try_emplace(std::string(partner_id), jetzt);
    if (!neu) {
      vorher = it->second;
      it->second = jetzt;
    }
    war_gescheitert = dienst.fehlkontakte.erase(std::string(partner_id)) > 0;
  }
  // True for a first contact, one after a gap of ONLINE_MS or more, and one that ends a recorded
  // failure; only then is the change reported and are workers woken.
  const bool online_geworden = !vorher || !online_zu(*vorher, jetzt) || war_gescheitert;
  bool speichern = online_geworden;

  std::optional<std::string> bereinigt;
  if (name) bereinigt = pfad::name_bereinigen(*name);
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    for (auto& p : dienst.speicher.partner) {
      if (p.id != partner_id) continue;
      if (bereinigt && *bereinigt != p.name) {
        p.name = *bereinigt;
        speichern = true;
      }
      if (!p.zuletzt || jetzt - *p.zuletzt > ZULETZT_SPEICHERN_MS) speichern = true;
      p.zuletzt = jetzt;
      break;
    }
  }
  if (speichern) einstellungen_speichern(dienst);
  if (!online_geworden) return;

  dienst.melder->aenderung_melden();
  // `arbeiter_sperre` is taken before `speicher_sperre`; code that took them the other way round
  // could deadlock with this loop.
  std::lock_guard arbeiter(dienst.arbeiter_sperre);
  for (auto& [id, a] : dienst.arbeiter) {
    std::lock_guard sperre(dienst.speicher_sperre);
    const auto* o = ordner_in(dienst.speicher, id);
    if (!o || std::find(o->partner.begin(), o->partner.end(), partner_id) == o->partner.end()) continue;
    // A round with the partners even when nothing changed here: what changed
    // there, or here while it was away, crosses now.
    a->geaendert = true;
    a->wecker.wecken();
  }
}

std::string_view ordnerfehler_anzeigen(OrdnerFehler fehler) {
  switch (fehler) {
    case OrdnerFehler::KeinOrdner: return "kein_ordner";
    case OrdnerFehler::SchonGeteilt: return "schon_geteilt";
    case OrdnerFehler::KeinPartner: return "kein_partner";
    case OrdnerFehler::Unbekannt: return "unbekannt";
    case OrdnerFehler::Datenordner: return "datenordner";
  }
  return "unbekannt";
}

std::optional<OrdnerFehler> ordnerpfad_pruefen(Dienst& dienst, const std::filesystem::path& pfad) {
  if (!plattform::system::ist_ordner(pfad)) return OrdnerFehler::KeinOrdner;
  // A folder that holds the data folder may be shared, minus the data folder.
  if (datenordner_unter(dienst.datenordner, pfad) == "") return OrdnerFehler::Datenordner;
  const auto neu = plattform::system::pfad_kanonisch(pfad);
  std::lock_guard sperre(dienst.speicher_sperre);
  for (const auto& o : dienst.speicher.ordner) {
    // Both paths are made canonical first, so that two spellings of one folder are not taken for
    // two.
    if (plattform::system::pfade_ueberlappen(plattform::system::pfad_kanonisch(o.pfad), neu))
      return OrdnerFehler::SchonGeteilt;
  }
  return std::nullopt;
}

void pausiert_setzen(Dienst& dienst, bool an) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    dienst.speicher.alle_pausiert = an;
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  // Pausing wakes nobody. Resuming wakes all workers, but a folder with its own `pausiert` set
  // stays paused, since that flag is not touched here.
  if (an) return;
  std::lock_guard sperre(dienst.arbeiter_sperre);
  for (auto& [id, a] : dienst.arbeiter) a->wecker.wecken();
}

void ordnerpause_setzen(Dienst& dienst, std::string_view ordner_id, bool an) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    for (auto& o : dienst.speicher.ordner) {
      if (o.id != ordner_id) continue;
      o.pausiert = an;
      break;
    }
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  if (an) return;
  if (auto a = arbeiter_finden(dienst, ordner_id)) a->wecker.wecken();
}

void einstellungen_aendern(Dienst& dienst, const std::function<void(Speicher&)>& aendern) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    // `aendern` runs with the lock held and must not call functions that take `speicher_sperre`,
    // such as `einstellungen_lesen`, or it would block on itself.
    aendern(dienst.speicher);
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
}

void alle_wecken(Dienst& dienst) {
  {
    std::lock_guard sperre(dienst.arbeiter_sperre);
    for (auto& [id, a] : dienst.arbeiter) a->wecker.wecken();
  }
  // Wakes `partner_pflegen`, which then starts its next round before its timer runs out.
  dienst.wecker.wecken();
}

void abschalten(Dienst& dienst) {
  dienst.abschaltung.abbrechen();
  std::lock_guard sperre(dienst.arbeiter_sperre);
  for (auto& [id, a] : dienst.arbeiter) a->abschaltung.abbrechen();
}

void partner_aufnehmen(Dienst& dienst, const std::string& partner_id, const std::string& name) {
  const auto jetzt = dienst.uhr();
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    bool gefunden = false;
    for (auto& p : dienst.speicher.partner) {
      if (p.id != partner_id) continue;
      p.name = name;
      gefunden = true;
      break;
    }
    // A new partner starts with the present time as its last exchange; a known one keeps its time
    // and gets only the new name, so pairing again adds no second record.
    if (!gefunden) dienst.speicher.partner.push_back(Partner{partner_id, name, jetzt});
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  std::lock_guard sperre(dienst.kontakte_sperre);
  dienst.kontakte[partner_id] = jetzt;
}

void konflikte_melden(Dienst& dienst, const OrdnerArbeiter& arbeiter, const std::vector<std::string>& pfade) {
  for (const auto& p : pfade) dienst.melder->hinweis_melden(Hinweis{Hinweis::Konflikt{arbeiter.name, p}});
}

bool ordner_id_gueltig(std::string_view id) {
  // The 24 characters stand for 12 bytes. Upper-case digits are refused, so one id has one
  // spelling.
  return id.size() == 24 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace fennik::dienst
