#include "dienst/ansicht.h"

#include <algorithm>
#include <map>

#include "dienst/zustand.h"
#include "pfad/namen.h"
#include "pfad/zeichen.h"

namespace fennik::dienst {

namespace {

// A local path as text for the page: bytes that are no UTF-8 become U+FFFD.
std::string pfadtext(const std::filesystem::path& pfad) {
  std::string_view roh = pfad.native();
  if (pfad::utf8_gueltig(roh)) return std::string(roh);
  std::string text;
  for (std::size_t pos = 0; pos < roh.size();) {
    const std::size_t vorher = pos;
    if (pfad::zeichen::lesen(roh, pos))
      text.append(roh.substr(vorher, pos - vorher));
    else
      pfad::zeichen::schreiben(U'\uFFFD', text);
  }
  return text;
}

const Partner* partner_in(const Speicher& s, std::string_view id) {
  for (const auto& p : s.partner)
    if (p.id == id) return &p;
  return nullptr;
}

// The parts of a folder's status that the view shows.
struct StandKopie {
  bool fehlt = false;
  std::optional<AbgleichStand> laeuft;
  std::uint64_t dateien = 0;
  std::uint64_t groesse = 0;
  std::vector<std::string> konflikte;
  std::vector<std::string> gesperrt;
  std::vector<Aktivitaet> verlauf;
  std::unordered_map<std::string, PartnerAbgleich> partner;
};

StandKopie stand_kopieren(OrdnerArbeiter& arbeiter) {
  std::lock_guard sperre(arbeiter.stand_sperre);
  const auto& s = arbeiter.stand;
  StandKopie k{s.fehlt, s.laeuft, s.dateien, s.groesse, s.konflikte, s.gesperrt, {}, s.partner};
  const auto n = std::min(s.verlauf.size(), VERLAUF_IN_ANSICHT);
  k.verlauf.assign(s.verlauf.begin(), s.verlauf.begin() + static_cast<std::ptrdiff_t>(n));
  return k;
}

// JSON writing.

using proto::json::text_schreiben;
using proto::json::zahl_schreiben;

void schluessel(std::string& aus, std::string_view name, bool erster = false) {
  if (!erster) aus += ',';
  text_schreiben(aus, name);
  aus += ':';
}

void wahr_schreiben(std::string& aus, bool b) { aus += b ? "true" : "false"; }

void zeit_schreiben(std::string& aus, const std::optional<std::int64_t>& t) {
  if (t)
    zahl_schreiben(aus, *t);
  else
    aus += "null";
}

template <class T, class F>
void liste_schreiben(std::string& aus, const std::vector<T>& liste, F element) {
  aus += '[';
  for (std::size_t i = 0; i < liste.size(); ++i) {
    if (i) aus += ',';
    element(aus, liste[i]);
  }
  aus += ']';
}

void texte_schreiben(std::string& aus, const std::vector<std::string>& liste) {
  liste_schreiben(aus, liste, [](std::string& a, const std::string& t) { text_schreiben(a, t); });
}

void mitglied_schreiben(std::string& aus, const MitgliedAnsicht& m) {
  schluessel(aus += '{', "id", true);
  text_schreiben(aus, m.id);
  schluessel(aus, "name");
  text_schreiben(aus, m.name);
  schluessel(aus, "online");
  wahr_schreiben(aus, m.online);
  schluessel(aus, "zuletzt");
  zeit_schreiben(aus, m.zuletzt);
  schluessel(aus, "eingeladen");
  wahr_schreiben(aus, m.eingeladen);
  schluessel(aus, "problem");
  if (m.problem)
    text_schreiben(aus, proto::grund_text(*m.problem));
  else
    aus += "null";
  schluessel(aus, "letzter_abgleich");
  zeit_schreiben(aus, m.letzter_abgleich);
  aus += '}';
}

void ordner_schreiben(std::string& aus, const OrdnerAnsicht& o) {
  schluessel(aus += '{', "id", true);
  text_schreiben(aus, o.id);
  schluessel(aus, "name");
  text_schreiben(aus, o.name);
  schluessel(aus, "pfad");
  text_schreiben(aus, o.pfad);
  schluessel(aus, "pausiert");
  wahr_schreiben(aus, o.pausiert);
  schluessel(aus, "fehlt");
  wahr_schreiben(aus, o.fehlt);
  schluessel(aus, "partner");
  liste_schreiben(aus, o.partner, mitglied_schreiben);
  schluessel(aus, "laeuft");
  if (o.laeuft) {
    schluessel(aus += '{', "partner", true);
    text_schreiben(aus, o.laeuft->partner);
    schluessel(aus, "dateien");
    zahl_schreiben(aus, o.laeuft->dateien);
    schluessel(aus, "bytes");
    zahl_schreiben(aus, o.laeuft->bytes);
    schluessel(aus, "fertig");
    zahl_schreiben(aus, o.laeuft->fertig);
    aus += '}';
  } else {
    aus += "null";
  }
  schluessel(aus, "dateien");
  zahl_schreiben(aus, o.dateien);
  schluessel(aus, "groesse");
  zahl_schreiben(aus, o.groesse);
  schluessel(aus, "konflikte");
  texte_schreiben(aus, o.konflikte);
  schluessel(aus, "gesperrt");
  texte_schreiben(aus, o.gesperrt);
  schluessel(aus, "verlauf");
  liste_schreiben(aus, o.verlauf, [](std::string& a, const Aktivitaet& v) {
    schluessel(a += '{', "zeit", true);
    zahl_schreiben(a, v.zeit);
    schluessel(a, "wer");
    text_schreiben(a, v.wer);
    schluessel(a, "art");
    text_schreiben(a, art_text(v.art));
    schluessel(a, "pfad");
    text_schreiben(a, v.pfad);
    a += '}';
  });
  aus += '}';
}

}  // namespace

Ansicht ansicht_bauen(Dienst& dienst) {
  const Speicher s = einstellungen_lesen(dienst);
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
    if (auto it = arbeiter.find(o.id); it != arbeiter.end()) stand = stand_kopieren(*it->second);

    OrdnerAnsicht v;
    v.id = o.id;
    v.name = o.name;
    v.pfad = pfadtext(o.pfad);
    v.pausiert = o.pausiert || s.alle_pausiert;
    v.fehlt = stand.fehlt;
    for (const auto& id : o.partner) {
      MitgliedAnsicht m;
      m.id = id;
      const auto* p = partner_in(s, id);
      m.name = p ? p->name : "?";
      m.zuletzt = p ? p->zuletzt : std::nullopt;
      m.online = online_pruefen(dienst, id);
      m.eingeladen = std::find(o.einladen.begin(), o.einladen.end(), id) != o.einladen.end();
      if (auto it = stand.partner.find(id); it != stand.partner.end()) {
        m.problem = it->second.problem;
        m.letzter_abgleich = it->second.letzter_abgleich;
      }
      v.partner.push_back(std::move(m));
    }
    v.laeuft = std::move(stand.laeuft);
    v.dateien = stand.dateien;
    v.groesse = stand.groesse;
    v.konflikte = std::move(stand.konflikte);
    v.gesperrt = std::move(stand.gesperrt);
    v.verlauf = std::move(stand.verlauf);
    a.ordner.push_back(std::move(v));
  }

  for (const auto& e : s.einladungen) {
    const auto* p = partner_in(s, e.von);
    a.einladungen.push_back({e.ordner, e.name, e.von, p ? p->name : std::string()});
  }
  return a;
}

std::string ansicht_json(const Ansicht& a) {
  std::string aus;
  schluessel(aus += '{', "name", true);
  text_schreiben(aus, a.name);
  schluessel(aus, "alle_pausiert");
  wahr_schreiben(aus, a.alle_pausiert);
  schluessel(aus, "partner");
  liste_schreiben(aus, a.partner, [](std::string& o, const PartnerAnsicht& p) {
    schluessel(o += '{', "id", true);
    text_schreiben(o, p.id);
    schluessel(o, "name");
    text_schreiben(o, p.name);
    schluessel(o, "online");
    wahr_schreiben(o, p.online);
    schluessel(o, "zuletzt");
    zeit_schreiben(o, p.zuletzt);
    o += '}';
  });
  schluessel(aus, "ordner");
  liste_schreiben(aus, a.ordner, ordner_schreiben);
  schluessel(aus, "einladungen");
  liste_schreiben(aus, a.einladungen, [](std::string& o, const EinladungAnsicht& e) {
    schluessel(o += '{', "ordner", true);
    text_schreiben(o, e.ordner);
    schluessel(o, "name");
    text_schreiben(o, e.name);
    schluessel(o, "von");
    text_schreiben(o, e.von);
    schluessel(o, "von_name");
    text_schreiben(o, e.von_name);
    o += '}';
  });
  aus += '}';
  return aus;
}

}  // namespace fennik::dienst
