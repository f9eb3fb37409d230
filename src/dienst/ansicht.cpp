/*
 * Builds the page's view in two stages: first plain copies of settings and worker status are
 * joined into an Ansicht, then that value alone is written as JSON. The settings decide which
 * partners, folders and invitations appear and in what order; the workers only add status to a
 * folder, matched by its id. Writing needs neither the service nor a lock, since it works on the
 * finished value.
 */
#include "dienst/ansicht.h"

#include <algorithm>
#include <map>

#include "dienst/zustandszugriffe.h"
#include "pfad/namen.h"
#include "plattform/text/utf8.h"

namespace fennik::dienst {

namespace {

// A local path as text for the page: bytes that are no UTF-8 become U+FFFD.
std::string pfadtext(const std::filesystem::path& pfad) { return plattform::utf8::ersetzen(pfad.native()); }

// The result points into `s`, so it is valid only while that copy lives unchanged; null when no
// partner has the id.
const Partner* partner_in(const Speicher& s, std::string_view id) {
  for (const auto& p : s.partner)
    if (p.id == id) return &p;
  return nullptr;
}

// The parts of a folder's status that the view shows.
struct StandKopie {
  // These defaults are also what a folder without a worker shows: not missing, nothing running,
  // zero counts and empty lists.
  bool fehlt = false;
  std::optional<AbgleichStand> laeuft;
  std::uint64_t dateien = 0;
  std::uint64_t groesse = 0;
  std::vector<std::string> konflikte;
  std::vector<std::string> gesperrt;
  std::vector<Aktivitaet> verlauf;
  std::unordered_map<std::string, PartnerAbgleich> partner;
  std::vector<Blockiert> blockiert;
  std::uint64_t ausgelassen = 0;
  std::vector<std::string> ausgelassen_beispiele;
};

// Copies under the worker's lock, so that all fields belong to the same moment, and lets go of it
// before the view is put together.
StandKopie stand_kopieren(OrdnerArbeiter& arbeiter) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  const auto& s = arbeiter.stand;
  // Initialised by position: the values must follow the order of the fields in StandKopie. The
  // empty braces stand for `verlauf`, which is filled below so that a long log is not copied whole
  // under the lock.
  StandKopie k{s.fehlt, s.laeuft, s.dateien, s.groesse, s.konflikte, s.gesperrt, {}, s.partner,
               s.blockiert, s.ausgelassen, s.ausgelassen_beispiele};
  // With 12 entries all 12 are taken, with 200 the first 30. The newest come first, so cutting the
  // end drops the oldest.
  const auto n = std::min(s.verlauf.size(), VERLAUF_IN_ANSICHT);
  k.verlauf.assign(s.verlauf.begin(), s.verlauf.begin() + static_cast<std::ptrdiff_t>(n));
  return k;
}

// JSON writing.

using proto::json::Schreiber;

void mitglied_schreiben(Schreiber& w, const MitgliedAnsicht& m) {
  w.objekt();
  w.schluessel("id").text(m.id);
  w.schluessel("name").text(m.name);
  w.schluessel("online").wahr(m.online);
  w.schluessel("zuletzt").zahl_oder_null(m.zuletzt);
  w.schluessel("eingeladen").wahr(m.eingeladen);
  // A key must be followed by exactly one value, so the branch without a problem writes null
  // instead of leaving the key out.
  w.schluessel("problem");
  if (m.problem)
    w.text(proto::grund_text(*m.problem));
  else
    w.null();
  w.schluessel("letzter_abgleich").zahl_oder_null(m.letzter_abgleich);
  w.schluessel("ausstehend").wahr(m.ausstehend);
  w.ende();
}

void ordner_schreiben(Schreiber& w, const OrdnerAnsicht& o) {
  w.objekt();
  w.schluessel("id").text(o.id);
  w.schluessel("name").text(o.name);
  w.schluessel("pfad").text(o.pfad);
  w.schluessel("pausiert").wahr(o.pausiert);
  w.schluessel("fehlt").wahr(o.fehlt);
  w.schluessel("fehler");
  if (o.fehler)
    w.text(*o.fehler);
  else
    w.null();
  w.schluessel("partner").liste(o.partner, mitglied_schreiben);
  w.schluessel("laeuft");
  // A running sync becomes an object of its own; with none running the page still finds the key,
  // holding null.
  if (o.laeuft) {
    w.objekt();
    w.schluessel("partner").text(o.laeuft->partner);
    w.schluessel("dateien").zahl(o.laeuft->dateien);
    w.schluessel("bytes").zahl(o.laeuft->bytes);
    w.schluessel("fertig").zahl(o.laeuft->fertig);
    w.ende();
  } else {
    w.null();
  }
  w.schluessel("dateien").zahl(o.dateien);
  w.schluessel("groesse").zahl(o.groesse);
  w.schluessel("konflikte").texte(o.konflikte);
  w.schluessel("gesperrt").texte(o.gesperrt);
  w.schluessel("blockiert").liste(o.blockiert, [](Schreiber& b, const Blockiert& x) {
    b.objekt();
    b.schluessel("pfad").text(x.pfad);
    b.schluessel("grund").text(x.grund);
    b.ende();
  });
  // The count and the examples share one nested object, closed by its own ende() before the
  // history begins.
  w.schluessel("ausgelassen").objekt();
  w.schluessel("anzahl").zahl(o.ausgelassen);
  w.schluessel("beispiele").texte(o.ausgelassen_beispiele);
  w.ende();
  w.schluessel("verlauf").liste(o.verlauf, [](Schreiber& v, const Aktivitaet& a) {
    v.objekt();
    v.schluessel("zeit").zahl(a.zeit);
    v.schluessel("wer").text(a.wer);
    v.schluessel("art").text(art_text(a.art));
    v.schluessel("pfad").text(a.pfad);
    v.ende();
  });
  w.ende();
}

}  // namespace

// Settings, worker map and each worker's status are copied one after another, so they can stem
// from slightly different moments: a folder in the settings may have no worker in the map, and a
// worker whose folder is not in the settings is passed over.
Ansicht ansicht_bauen(Dienst& dienst) {
  const Speicher s = einstellungen_lesen(dienst);
  // The lambda limits the lock to copying the map. Holding it through the loop below would nest it
  // with each worker's `stand_sperre`.
  const auto arbeiter = [&] {
    std::lock_guard sperre(dienst.arbeiter_sperre);
    return dienst.arbeiter;
  }();

  Ansicht a;
  a.name = s.name;
  a.alle_pausiert = s.alle_pausiert;
  for (const auto& p : s.partner) a.partner.push_back({p.id, p.name, online_pruefen(dienst, p.id), p.zuletzt});

  for (const auto& o : s.ordner) {
    StandKopie stand;
    // A lookup that finds nothing is no error: `stand` then keeps its defaults and the folder
    // still appears.
    if (auto it = arbeiter.find(o.id); it != arbeiter.end()) stand = stand_kopieren(*it->second);

    OrdnerAnsicht v;
    v.id = o.id;
    v.name = o.name;
    v.pfad = pfadtext(o.pfad);
    v.pausiert = o.pausiert || s.alle_pausiert;
    v.fehlt = stand.fehlt;
    // The same check that keeps ordner_starten from building its worker.
    if (!ordner_id_gueltig(o.id)) v.fehler = "id_ungueltig";
    // The member list comes from the folder's settings, so a member is listed even when its worker
    // has no status for it.
    for (const auto& id : o.partner) {
      MitgliedAnsicht m;
      m.id = id;
      const auto* p = partner_in(s, id);
      // An id that is no longer, or not yet, among the partners keeps its row, with a placeholder
      // name and no time of last contact.
      m.name = p ? p->name : "?";
      m.zuletzt = p ? p->zuletzt : std::nullopt;
      m.online = online_pruefen(dienst, id);
      m.eingeladen = std::find(o.einladen.begin(), o.einladen.end(), id) != o.einladen.end();
      // Without an entry the member shows no problem, no last sync and nothing outstanding.
      if (auto it = stand.partner.find(id); it != stand.partner.end()) {
        m.problem = it->second.problem;
        m.letzter_abgleich = it->second.letzter_abgleich;
        m.ausstehend = it->second.ausstehend;
      }
      v.partner.push_back(std::move(m));
    }
    // `stand` belongs to this round alone and its partner entries have been read, so its lists can
    // be moved instead of copied a second time.
    v.laeuft = std::move(stand.laeuft);
    v.dateien = stand.dateien;
    v.groesse = stand.groesse;
    v.konflikte = std::move(stand.konflikte);
    v.gesperrt = std::move(stand.gesperrt);
    v.blockiert = std::move(stand.blockiert);
    v.ausgelassen = stand.ausgelassen;
    v.ausgelassen_beispiele = std::move(stand.ausgelassen_beispiele);
    v.verlauf = std::move(stand.verlauf);
    a.ordner.push_back(std::move(v));
  }

  for (const auto& e : s.einladungen) {
    // An invitation from an id that is no partner is kept too; `von` still says who sent it.
    const auto* p = partner_in(s, e.von);
    a.einladungen.push_back({e.ordner, e.name, e.von, p ? p->name : std::string()});
  }
  return a;
}

std::string ansicht_json(const Ansicht& a) {
  std::string aus;
  // The writer appends to `aus`, so the text is complete only after the last ende(), which closes
  // the outermost object.
  Schreiber w(aus);
  w.objekt();
  w.schluessel("name").text(a.name);
  w.schluessel("alle_pausiert").wahr(a.alle_pausiert);
  w.schluessel("partner").liste(a.partner, [](Schreiber& o, const PartnerAnsicht& p) {
    o.objekt();
    o.schluessel("id").text(p.id);
    o.schluessel("name").text(p.name);
    o.schluessel("online").wahr(p.online);
    o.schluessel("zuletzt").zahl_oder_null(p.zuletzt);
    o.ende();
  });
  w.schluessel("ordner").liste(a.ordner, ordner_schreiben);
  w.schluessel("einladungen").liste(a.einladungen, [](Schreiber& o, const EinladungAnsicht& e) {
    o.objekt();
    o.schluessel("ordner").text(e.ordner);
    o.schluessel("name").text(e.name);
    o.schluessel("von").text(e.von);
    o.schluessel("von_name").text(e.von_name);
    o.ende();
  });
  w.ende();
  return aus;
}

}  // namespace fennik::dienst
