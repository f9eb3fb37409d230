/*
 * Carries out the commands on shared folders, invitations and partners. They follow one order:
 * check, change the settings under speicher_sperre, save, report, and only then start or wake
 * workers or send notices to partners. When a folder is added, the early checks are backed by
 * others inside the lock hold that appends, since another command may have run in between.
 * Removing a folder takes longer, as it waits for the worker's session before it deletes the state
 * on disk.
 */
#include "dienst/ordnerbefehle.h"

#include <algorithm>
#include <system_error>

#include <asio/strand.hpp>
#include <sodium.h>

#include "dienst/ansprechen.h"
#include "dienst/arbeiter.h"
#include "dienst/datenordner.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/system/pfade.h"

namespace fennik::dienst {

namespace {

void entfernen(std::vector<std::string>& liste, std::string_view id) {
  std::erase_if(liste, [&](const std::string& x) { return x == id; });
}

// Under the settings lock: does a shared folder overlap the (canonical) path?
// Checked again in the very lock hold that appends, so that two commands at
// once cannot both share one folder.
bool ueberlappt(const Speicher& s, const std::filesystem::path& kanonisch) {
  // Shared paths are stored as they were given, so each is made canonical at the time of the
  // check; the caller does the same for its own path.
  return std::any_of(s.ordner.begin(), s.ordner.end(), [&](const OrdnerEinst& o) {
    return plattform::system::pfade_ueberlappen(plattform::system::pfad_kanonisch(o.pfad), kanonisch);
  });
}

bool ist_partner(const Speicher& s, std::string_view id) {
  return std::any_of(s.partner.begin(), s.partner.end(), [&](const Partner& p) { return p.id == id; });
}

// The pointer leads into s.einladungen, so it holds only under the lock and until that list
// changes. Null means there is no invitation for the folder.
const Einladung* einladung_in(const Speicher& s, std::string_view ordner_id) {
  for (const auto& e : s.einladungen)
    if (e.ordner == ordner_id) return &e;
  return nullptr;
}

}  // namespace

// Trailing slashes are cut first, so /daten/Fotos/ gives Fotos. A bare / is cut to nothing and
// falls back to Ordner, and a text without a slash is its own name.
std::string ordnername_bilden(std::string_view pfad) {
  while (!pfad.empty() && pfad.back() == '/') pfad.remove_suffix(1);
  const auto schnitt = pfad.rfind('/');
  const auto name = schnitt == std::string_view::npos ? pfad : pfad.substr(schnitt + 1);
  if (name.empty() || name == "." || name == "..") return "Ordner";
  return std::string(name);
}

std::string ordner_id_machen() {
  // 12 random bytes give 24 hex digits, two per byte with the high half first: 0x3c becomes 3 and
  // c. The digits are lower case, the spelling id_klein brings hand-written ids to.
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char ZIFFERN[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id += ZIFFERN[b >> 4];
    id += ZIFFERN[b & 15];
  }
  return id;
}

OrdnerAntwort<std::string> ordner_teilen(const std::shared_ptr<Dienst>& dienst, std::string_view pfad_text,
                                         const std::vector<std::string>& partner) {
  const std::filesystem::path pfad{std::string(pfad_text)};
  if (auto f = ordnerpfad_pruefen(*dienst, pfad)) return *f;
  if (partner.empty()) return OrdnerFehler::KeinPartner;
  for (const auto& id : partner)
    if (!partner_pruefen(*dienst, id)) return OrdnerFehler::KeinPartner;

  // The partners go in twice: as members and as those still to be invited.
  const OrdnerEinst einst{ordner_id_machen(), ordnername_bilden(pfad_text), pfad, partner, false, partner};
  const auto kanonisch = plattform::system::pfad_kanonisch(pfad);
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    auto& s = dienst->speicher;
    if (ueberlappt(s, kanonisch)) return OrdnerFehler::SchonGeteilt;
    // A partner may have been removed since the first check, and the folder must not gain a member
    // who is no longer paired.
    for (const auto& id : partner)
      if (!ist_partner(s, id)) return OrdnerFehler::KeinPartner;
    s.ordner.push_back(einst);
  }
  einstellungen_speichern(*dienst);
  dienst->melder->aenderung_melden();
  ordner_starten(dienst, einst);
  // The partner loop delivers the invitations now, not after its pause.
  dienst->wecker.wecken();
  return einst.id;
}

OrdnerAntwort<Nichts> einladung_annehmen(const std::shared_ptr<Dienst>& dienst, std::string_view ordner_id,
                                         std::string_view pfad_text) {
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    // Stops an unknown invitation before any directory is made for it.
    if (!einladung_in(dienst->speicher, ordner_id)) return OrdnerFehler::Unbekannt;
  }
  const std::filesystem::path pfad{std::string(pfad_text)};
  // Before anything is made there; checked again once the folder exists.
  if (datenordner_unter(dienst->datenordner, pfad) == "") return OrdnerFehler::Datenordner;
  if (!plattform::system::attribute_lesen(pfad, plattform::system::Verweise::Folgen)) {
    std::error_code fehler;
    // Makes missing parent directories too. With the error_code form a file system failure becomes
    // KeinOrdner and not an exception.
    std::filesystem::create_directories(pfad, fehler);
    if (fehler) return OrdnerFehler::KeinOrdner;
  }
  if (auto f = ordnerpfad_pruefen(*dienst, pfad)) return *f;

  const auto kanonisch = plattform::system::pfad_kanonisch(pfad);
  OrdnerEinst einst;
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    auto& s = dienst->speicher;
    // Again under the lock that appends: a second accept of the same
    // invitation (a double click) finds it gone.
    const auto* einladung = einladung_in(s, ordner_id);
    if (!einladung) return OrdnerFehler::Unbekannt;
    if (std::any_of(s.ordner.begin(), s.ordner.end(), [&](const OrdnerEinst& o) { return o.id == ordner_id; }) ||
        ueberlappt(s, kanonisch))
      return OrdnerFehler::SchonGeteilt;
    // The fields are copied before the erase below, after which the einladung pointer must not be
    // used. The sender becomes the only member, and nobody is left to invite.
    einst = OrdnerEinst{einladung->ordner, einladung->name, pfad, {einladung->von}, false, {}};
    std::erase_if(s.einladungen, [&](const Einladung& e) { return e.ordner == ordner_id; });
    s.ordner.push_back(einst);
  }
  einstellungen_speichern(*dienst);
  dienst->melder->aenderung_melden();
  ordner_starten(dienst, einst);
  if (auto arbeiter = arbeiter_finden(*dienst, einst.id)) arbeiter->wecker.wecken();
  return Nichts{};
}

void partner_entfernen(const std::shared_ptr<Dienst>& dienst, std::string_view partner_id) {
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    auto& s = dienst->speicher;
    std::erase_if(s.partner, [&](const Partner& p) { return p.id == partner_id; });
    std::erase_if(s.einladungen, [&](const Einladung& e) { return e.von == partner_id; });
    for (auto& o : s.ordner) {
      entfernen(o.partner, partner_id);
      entfernen(o.einladen, partner_id);
    }
  }
  einstellungen_speichern(*dienst);
  dienst->melder->aenderung_melden();
  // The task may run on after this call returns, so it gets a string of its own in place of the
  // view.
  plattform::laufzeit::aufgabe_starten(asio::make_strand(dienst->ausfuehrer),
                                       entkopplung_mitteilen(dienst, std::string(partner_id)), "entkopplung_mitteilen");
}

void einladung_ablehnen(const std::shared_ptr<Dienst>& dienst, std::string_view ordner_id) {
  // A copy, because the pointer from einladung_in holds only under the lock and the sender is
  // still needed once the entry is gone. Without an entry no notice is sent.
  std::optional<Einladung> erste;
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    if (const auto* e = einladung_in(dienst->speicher, ordner_id)) erste = *e;
  }
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    std::erase_if(dienst->speicher.einladungen, [&](const Einladung& e) { return e.ordner == ordner_id; });
  }
  einstellungen_speichern(*dienst);
  dienst->melder->aenderung_melden();
  if (erste)
    plattform::laufzeit::aufgabe_starten(asio::make_strand(dienst->ausfuehrer),
                                         absage_mitteilen(dienst, std::string(ordner_id), erste->von),
                                         "absage_mitteilen");
}

OrdnerAntwort<Nichts> ordner_einladen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id) {
  if (!partner_pruefen(dienst, partner_id)) return OrdnerFehler::KeinPartner;
  bool gefunden = false;
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    for (auto& o : dienst.speicher.ordner) {
      if (o.id != ordner_id) continue;
      gefunden = true;
      // A partner who is already a member is not added again and gets no new invitation, so
      // repeating the command changes neither list.
      if (std::find(o.partner.begin(), o.partner.end(), partner_id) == o.partner.end()) {
        o.partner.emplace_back(partner_id);
        o.einladen.emplace_back(partner_id);
      }
      break;
    }
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  dienst.wecker.wecken();
  if (!gefunden) return OrdnerFehler::Unbekannt;
  return Nichts{};
}

asio::awaitable<void> ordner_entfernen(std::shared_ptr<Dienst> dienst, std::string ordner_id) {
  // A copy of the setting, since its partner list is still needed for the notices at the end,
  // after the entry has left the settings.
  const auto einst = ordner_finden(*dienst, ordner_id);
  if (!einst) co_return;
  {
    std::lock_guard sperre(dienst->speicher_sperre);
    std::erase_if(dienst->speicher.ordner, [&](const OrdnerEinst& o) { return o.id == ordner_id; });
  }
  einstellungen_speichern(*dienst);
  dienst->melder->aenderung_melden();

  std::shared_ptr<OrdnerArbeiter> arbeiter;
  {
    std::lock_guard sperre(dienst->arbeiter_sperre);
    // Taken out of the map under the lock, so that it can no longer be looked up there. The local
    // pointer keeps the worker alive during the waits below, which run without this lock.
    if (auto it = dienst->arbeiter.find(ordner_id); it != dienst->arbeiter.end()) {
      arbeiter = std::move(it->second);
      dienst->arbeiter.erase(it);
    }
  }
  if (arbeiter) {
    ordner_anhalten(*arbeiter);
    // A session or rescan that is still running would write the state files
    // and partial downloads again behind the deletion: wait for it to let
    // go, and keep the permit so that none starts on this worker any more.
    auto erlaubnis = co_await arbeiter->sitzungssperre.erwerben();
    // The work folder's removal walks it: on the pool.
    auto loeschen = plattform::laufzeit::auf_pool([&] {
      // Saves still on their way would bring the state files back.
      zustand_abwarten(*arbeiter);
      // The code is shared by the three removals and not looked at, so a file that cannot be
      // removed does not stop the next one.
      std::error_code fehler;
      std::filesystem::remove_all(arbeiter->pfad / ".fennik-teile", fehler);
      std::filesystem::remove(arbeiter->manifestdatei, fehler);
      std::filesystem::remove(verlaufdatei_fuer(arbeiter->manifestdatei), fehler);
    });
    (void)co_await std::move(loeschen);
    // The permit moves into the worker, so it stays taken after this coroutine ends, for as long
    // as someone still holds the worker.
    arbeiter->stillgelegt = std::move(erlaubnis);
  }
  // Reached also when no worker was found, so the partners are told in either case.
  plattform::laufzeit::aufgabe_starten(asio::make_strand(dienst->ausfuehrer),
                                       absagen_mitteilen(dienst, ordner_id, einst->partner), "absagen_mitteilen");
}

}  // namespace fennik::dienst
