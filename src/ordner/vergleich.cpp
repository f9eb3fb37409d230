/*
 * Turns two manifests into the steps this side has to take, path by path. The version vectors
 * choose the branch: nothing new from the partner, partner strictly ahead, or both ahead. Inside a
 * branch, whether each entry has a hash (a live file) and whether the hashes match choose the
 * step. The comparison leaves both manifests alone; lifting counters edits the local one, so a
 * lifted entry counts as ahead only in a comparison run afterwards.
 */
#include "ordner/vergleich.h"

#include <limits>

namespace fennik::ordner {

namespace {

// A device missing from a vector counts as 0, so {A:1} and {A:1, B:0} compare as equal.
std::uint64_t zaehler(const proto::Versionsvektor& v, const std::string& id) {
  auto it = v.find(id);
  return it == v.end() ? 0 : it->second;
}

proto::Versionsvektor vereinigen(const proto::Versionsvektor& l, const proto::Versionsvektor& p) {
  proto::Versionsvektor m = l;
  for (const auto& [id, n] : p) {
    // An id known only to p starts at 0 here: {A:3, B:1} with {A:2, C:4} gives {A:3, B:1, C:4}.
    auto& z = m[id];
    if (n > z) z = n;
  }
  return m;
}

proto::Eintrag mit_version(proto::Eintrag e, proto::Versionsvektor v) {
  e.version = std::move(v);
  return e;
}

}  // namespace

std::vector<Aktion> manifeste_vergleichen(const Eintraege& lokal, const Eintraege& partner,
                                          const std::string& eigene_id) {
  using Art = Aktion::Art;
  std::vector<Aktion> schritte;
  for (const auto& [pfad, p] : partner) {
    auto gefunden = lokal.find(pfad);
    if (gefunden == lokal.end()) {
      schritte.push_back({p.hash ? Art::Holen : Art::Uebernehmen, p, {}});
      continue;
    }
    const proto::Eintrag& l = gefunden->second;
    bool partner_vorn = false, lokal_vorn = false;
    auto vergleichen = [&](const std::string& id) {
      const auto a = zaehler(l.version, id), b = zaehler(p.version, id);
      if (b > a) partner_vorn = true;
      if (a > b) lokal_vorn = true;
    };
    for (const auto& [id, n] : l.version) vergleichen(id);
    // Needed for ids that only the partner has: {A:2} against {A:2, B:1} shows the partner ahead
    // only in this loop.
    for (const auto& [id, n] : p.version) vergleichen(id);
    if (!partner_vorn) continue;

    const bool l_lebt = l.hash.has_value(), p_lebt = p.hash.has_value();
    const bool gleicher_hash = l_lebt && p_lebt && *l.hash == *p.hash;
    if (!lokal_vorn) {
      if (!l_lebt) {
        schritte.push_back({p_lebt ? Art::Holen : Art::Uebernehmen, p, {}});
      } else if (!p_lebt) {
        schritte.push_back({Art::Loeschen, p, {}});
      } else if (gleicher_hash) {
        proto::Eintrag e = p;
        // The content on disk stays as it is, so the local time stays with it while the partner's
        // version is taken over.
        e.geaendert = l.geaendert;
        schritte.push_back({Art::Uebernehmen, std::move(e), {}});
      } else {
        schritte.push_back({Art::Holen, p, {}});
      }
      continue;
    }

    auto vereint = vereinigen(l.version, p.version);
    if (!l_lebt) {
      schritte.push_back({p_lebt ? Art::Holen : Art::Uebernehmen, mit_version(p, std::move(vereint)), {}});
    } else if (!p_lebt) {
      // An edit beats a deletion. The merge alone only covers both histories; raising the own
      // counter on top records keeping the file as a new event.
      scan::version_erhoehen(vereint, eigene_id);
      schritte.push_back({Art::Behalten, mit_version(l, std::move(vereint)), {}});
    } else if (gleicher_hash) {
      schritte.push_back({Art::Uebernehmen, mit_version(l, std::move(vereint)), {}});
    } else {
      // The hashes differ here, so the tie-break cannot end even: with times 100 and 200, or equal
      // times and unequal hashes, swapping the sides flips the result.
      const bool partner_gewinnt = p.geaendert > l.geaendert || (p.geaendert == l.geaendert && *p.hash > *l.hash);
      if (partner_gewinnt) schritte.push_back({Art::Konfliktkopie, mit_version(p, std::move(vereint)), l.autor});
    }
  }
  return schritte;
}

std::vector<std::string> eigene_zaehler_anheben(Eintraege& lokal, const Eintraege& partner,
                                                const std::string& eigene_id) {
  std::vector<std::string> angehoben;
  for (auto& [pfad, l] : lokal) {
    if (!l.hash) continue;
    auto p = partner.find(pfad);
    if (p == partner.end() || p->second.hash == l.hash) continue;
    const auto gesehen = zaehler(p->second.version, eigene_id);
    if (gesehen <= zaehler(l.version, eigene_id)) continue;
    // Jumps to the seen value before raising: with 2 here and 5 at the partner, raising 2 directly
    // could still leave this side behind.
    l.version[eigene_id] = gesehen;
    scan::version_erhoehen(l.version, eigene_id);
    angehoben.push_back(pfad);
  }
  return angehoben;
}

}  // namespace fennik::ordner
