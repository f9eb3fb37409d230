#include "ordner/sitzung.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "dienst/dienst.h"
#include "dienst/gruss.h"
#include "ordner/auffrischen.h"
#include "ordner/holen.h"
#include "ordner/liefern.h"
#include "ordner/loeschen.h"
#include "ordner/vergleich.h"
#include "ordner/zustand.h"
#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/wecker.h"
#include "proto/rahmen.h"
#include "scan/scan.h"

namespace fennik::ordner {

namespace {

using proto::Nachricht;
using Art = Aktion::Art;

// Conflict copies named alike: tried this many free names before giving up.
constexpr int NAMENSVERSUCHE = 1000;

bool partnereintrag_nehmen(const proto::Eintrag& e) {
  if (!relpfad_bilden(e.pfad)) return false;
  std::string_view rest = e.pfad;
  while (!rest.empty()) {
    const auto schnitt = rest.find('/');
    if (pfad::name_ignorieren(rest.substr(0, schnitt))) return false;
    if (schnitt == std::string_view::npos) break;
    rest.remove_prefix(schnitt + 1);
  }
  return !e.hash || hash_gueltig(*e.hash);
}

std::string datum_heute() {
  const std::time_t jetzt = std::time(nullptr);
  std::tm lokal{};
  ::localtime_r(&jetzt, &lokal);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &lokal);
  return text;
}

// However the session ends, also when it is cut off from outside in the
// middle of a wait: the serving task stops, the status shows no session, the
// dialling side closes the connection, and what the steps did so far is saved.
struct Sitzungsende {
  dienst::OrdnerArbeiter& arbeiter;
  netz::Verbindung& verbindung;
  plattform::laufzeit::Abbruch& bedienung_halt;
  bool anrufer;
  bool zu_speichern = false;

  Sitzungsende(dienst::OrdnerArbeiter& a, netz::Verbindung& v, plattform::laufzeit::Abbruch& h, bool an)
      : arbeiter(a), verbindung(v), bedienung_halt(h), anrufer(an) {}
  Sitzungsende(const Sitzungsende&) = delete;
  Sitzungsende& operator=(const Sitzungsende&) = delete;
  ~Sitzungsende() {
    bedienung_halt.abbrechen();
    if (zu_speichern) ordner_speichern(arbeiter);
    if (anrufer) verbindung.schliessen(0, "ende");
    std::lock_guard sperre(arbeiter.stand_sperre);
    arbeiter.stand.laeuft.reset();
  }
};

// Copied into the fetches that finish beside the next one.
struct Sitzung {
  std::shared_ptr<dienst::OrdnerArbeiter> arbeiter;
  netz::Verbindung verbindung;
  Sitzungspartner partner;
  Geraetename geraetename;

  void speichern(proto::Eintrag e) {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    dienst::manifest_eintragen(*arbeiter, std::move(e));
  }
  void eintragen(AktivitaetArt art, const std::string& pfad) { aktivitaet_eintragen(*arbeiter, partner.name, art, pfad); }

  asio::awaitable<bool> loeschen(const Wurzel& wurzel, const Aktion& a, const std::optional<proto::Eintrag>& lokal) {
    const auto rel = relpfad_bilden(a.eintrag.pfad);
    if (!rel || !unveraendert_pruefen(wurzel, *rel, lokal)) co_return false;
    if (!eintrag_da(wurzel, *rel)) {
      speichern(a.eintrag);
      co_return true;
    }
    if (!co_await loeschen_starten(wurzel, *rel)) {
      gesperrt_vermerken(*arbeiter, a.eintrag.pfad);
      co_return false;
    }
    leere_ordner_entfernen(wurzel, *rel);
    eintragen(AktivitaetArt::Geloescht, a.eintrag.pfad);
    speichern(a.eintrag);
    co_return true;
  }

  // Renames the local file to a conflict copy beside it; never over a file
  // that is there.  The copy's entry builds on any entry at that name, so an
  // old deletion record there cannot win over it.
  bool beiseite_stellen(const Wurzel& wurzel, const std::filesystem::path& rel, const std::string& pfad,
                        const std::string& autor, const std::optional<proto::Eintrag>& lokal) {
    const auto kopie = relpfad_bilden(pfad::konfliktname_bilden(pfad, geraetename(autor), datum_heute()));
    if (!kopie) return false;
    const auto quelle = teilen(rel);
    const auto ziel = teilen(*kopie);
    auto ordner = wurzel.oeffnen(quelle.ordner, O_PATH | O_DIRECTORY);
    if (!ordner) {
      gesperrt_vermerken(*arbeiter, pfad);
      return false;
    }
    pfad::VergebenePfade vergeben;
    std::filesystem::path frei;
    bool umbenannt = false;
    for (int versuch = 0; versuch < NAMENSVERSUCHE && !umbenannt; ++versuch) {
      frei = pfad::freien_pfad_finden(wurzel.pfad() / ziel.ordner, ziel.name, vergeben);
      const auto name = frei.filename();
      if (::renameat2(ordner->fd(), quelle.name.c_str(), ordner->fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
        umbenannt = true;
      } else if (errno == EEXIST) {
        vergeben.hinzufuegen(frei);
      } else {
        break;
      }
    }
    if (!umbenannt) {
      gesperrt_vermerken(*arbeiter, pfad);
      return false;
    }
    if (lokal && lokal->hash) {
      proto::Eintrag e = *lokal;
      e.pfad = pfadtext_bilden(ziel.ordner / frei.filename());
      e.autor = arbeiter->eigene_id;
      {
        std::lock_guard sperre(arbeiter->manifest_sperre);
        auto alt = arbeiter->manifest.find(e.pfad);
        e.version = alt != arbeiter->manifest.end() ? alt->second.version : proto::Versionsvektor{};
        scan::version_erhoehen(e.version, arbeiter->eigene_id);
        dienst::manifest_eintragen(*arbeiter, e);
      }
      arbeiter->geaendert = true;
    }
    eintragen(AktivitaetArt::Konflikt, pfad);
    return true;
  }

  // `uebertragen`: see datei_holen; only fetches and conflict copies call it.
  asio::awaitable<Ergebnis<bool>> ausfuehren(const Aktion& a, std::function<void()> uebertragen = {}) {
    std::optional<proto::Eintrag> lokal;
    {
      std::lock_guard sperre(arbeiter->manifest_sperre);
      auto e = arbeiter->manifest.find(a.eintrag.pfad);
      if (e != arbeiter->manifest.end()) lokal = e->second;
    }
    switch (a.art) {
      case Art::Uebernehmen:
        speichern(a.eintrag);
        co_return true;
      case Art::Behalten:
        speichern(a.eintrag);
        arbeiter->geaendert = true;
        co_return true;
      case Art::Holen: {
        const auto art = lokal && lokal->hash ? AktivitaetArt::Geaendert : AktivitaetArt::Neu;
        auto r = co_await datei_holen(arbeiter, a.eintrag, lokal, verbindung, std::move(uebertragen));
        if (r && *r) eintragen(art, a.eintrag.pfad);
        co_return r;
      }
      default:
        break;
    }
    auto wurzel = Wurzel::oeffnen(arbeiter->pfad);
    if (!wurzel) co_return std::move(wurzel).fehler();
    if (a.art == Art::Loeschen) co_return co_await loeschen(*wurzel, a, lokal);

    const auto rel = relpfad_bilden(a.eintrag.pfad);
    if (!rel || !unveraendert_pruefen(*wurzel, *rel, lokal)) co_return false;
    if (!beiseite_stellen(*wurzel, *rel, a.eintrag.pfad, a.autor, lokal)) co_return false;
    co_return co_await datei_holen(arbeiter, a.eintrag, std::nullopt, verbindung, std::move(uebertragen));
  }
};

bool holt(const Aktion& a) { return a.art == Art::Holen || a.art == Art::Konfliktkopie; }

// Fetches whose flush, checks and rename still run while the next file is
// transferred; the partner is still asked for one file at a time.  At most
// NACHLAUF_MAX at once, and never two of one content: they would share a
// partial file.  Only the session's loop waits on it.
class Nachlauf {
 public:
  struct Ausgang {
    std::size_t nr;  // the step
    bool platziert;
  };

  asio::awaitable<void> platz_fuer(const std::string& hash) {
    co_await warten_bis([&] { return z_->laufend < NACHLAUF_MAX && !z_->inhalte.contains(hash); });
  }
  // Starts step `nr` and waits until its body is here or it ended.
  asio::awaitable<void> starten(Sitzung sitzung, std::size_t nr, Aktion a) {
    std::string hash = a.eintrag.hash.value_or("");
    {
      std::lock_guard l(z_->m);
      ++z_->laufend;
      z_->inhalte.insert(hash);
      z_->uebertragen = false;
    }
    dienst::aufgabe_starten(co_await asio::this_coro::executor,
                            ausfuehren(z_, std::move(sitzung), nr, std::move(a), std::move(hash)));
    co_await warten_bis([&] { return z_->uebertragen; });
  }
  asio::awaitable<void> alle_abwarten() {
    co_await warten_bis([&] { return z_->laufend == 0; });
  }
  std::vector<Ausgang> ernten() {
    std::lock_guard l(z_->m);
    return std::exchange(z_->fertig, {});
  }

 private:
  static constexpr std::size_t NACHLAUF_MAX = 8;
  struct Zustand {
    std::mutex m;
    std::size_t laufend = 0;
    std::multiset<std::string> inhalte;
    bool uebertragen = false;  // of the fetch started last
    std::vector<Ausgang> fertig;
    plattform::laufzeit::Wecker wecker;
  };

  template <class Bedingung>
  asio::awaitable<void> warten_bis(Bedingung bedingung) {
    for (;;) {
      {
        std::lock_guard l(z_->m);
        if (bedingung()) co_return;
      }
      co_await z_->wecker.warten();
    }
  }
  static asio::awaitable<void> ausfuehren(std::shared_ptr<Zustand> z, Sitzung sitzung, std::size_t nr, Aktion a,
                                          std::string hash) {
    const std::function<void()> melden = [z] {
      {
        std::lock_guard l(z->m);
        z->uebertragen = true;
      }
      z->wecker.wecken();
    };
    auto r = co_await sitzung.ausfuehren(a, melden);
    {
      std::lock_guard l(z->m);
      z->fertig.push_back({nr, r && *r});
      --z->laufend;
      z->inhalte.erase(z->inhalte.find(hash));
      z->uebertragen = true;
    }
    z->wecker.wecken();
  }

  std::shared_ptr<Zustand> z_ = std::make_shared<Zustand>();
};

}  // namespace

asio::awaitable<Ergebnis<AbgleichErgebnis>> ordner_abgleichen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                                              netz::Verbindung verbindung,
                                                              plattform::quic::SendeHaelfte& senden,
                                                              plattform::quic::EmpfangsHaelfte& empfangen,
                                                              Sitzungspartner partner, Geraetename geraetename,
                                                              bool anrufer) {
  using namespace asio::experimental::awaitable_operators;
  plattform::laufzeit::Abbruch bedienung_halt;
  Sitzungsende sitzungsende{*arbeiter, verbindung, bedienung_halt, anrufer};

  if (!co_await manifest_auffrischen(arbeiter))
    co_return Fehler::text("Ordner nicht lesbar: OrdnerFehlt", Fehler::eigen(OrdnerFehlt{}, "OrdnerFehlt"));
  Eintraege lokal;
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    lokal = arbeiter->manifest;
  }
  auto eigene_nachricht = [&] {
    Nachricht::Manifest m;
    m.eintraege.reserve(lokal.size());
    for (const auto& [p, e] : lokal) m.eintraege.push_back(e);
    return Nachricht(std::move(m));
  };

  std::optional<Ergebnis<Nachricht>> gelesen;
  if (anrufer) {
    const Nachricht eigen = eigene_nachricht();
    if (auto r = co_await proto::nachricht_schreiben(senden, eigen); !r) co_return std::move(r).fehler();
    gelesen = co_await proto::nachricht_lesen(empfangen);
  } else {
    gelesen = co_await proto::nachricht_lesen(empfangen);
    if (!*gelesen) co_return std::move(*gelesen).fehler();
    const Nachricht eigen = eigene_nachricht();
    if (auto r = co_await proto::nachricht_schreiben(senden, eigen); !r) co_return std::move(r).fehler();
  }
  if (!*gelesen) co_return std::move(*gelesen).fehler();
  auto* fremd = (*gelesen)->als<Nachricht::Manifest>();
  if (!fremd) co_return Fehler::text("Verzeichnis erwartet");

  Eintraege partner_map;
  for (auto& e : fremd->eintraege) {
    if (!partnereintrag_nehmen(e)) continue;
    auto pfad = e.pfad;
    partner_map.insert_or_assign(std::move(pfad), std::move(e));
  }

  // History of this device that the partner knows and this side lost.
  const auto angehoben = eigene_zaehler_anheben(lokal, partner_map, arbeiter->eigene_id);
  if (!angehoben.empty()) {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    for (const auto& p : angehoben) {
      auto e = arbeiter->manifest.find(p);
      if (e != arbeiter->manifest.end() && e->second.hash == lokal.at(p).hash) e->second.version = lokal.at(p).version;
    }
    arbeiter->geaendert = true;
  }

  const auto schritte = manifeste_vergleichen(lokal, partner_map, arbeiter->eigene_id);

  const auto ausfuehrer = co_await asio::this_coro::executor;
  dienst::aufgabe_starten(ausfuehrer, anfragen_bedienen(verbindung, arbeiter, bedienung_halt));

  {
    dienst::AbgleichStand stand;
    stand.partner = partner.name;
    for (const auto& s : schritte) {
      if (s.art != Art::Holen && s.art != Art::Konfliktkopie) continue;
      ++stand.dateien;
      stand.bytes += s.eintrag.groesse;
    }
    std::lock_guard sperre(arbeiter->stand_sperre);
    arbeiter->stand.laeuft = stand;
  }

  AbgleichErgebnis ergebnis;
  Sitzung sitzung{arbeiter, verbindung, partner, geraetename};
  sitzungsende.zu_speichern = true;
  std::vector<std::size_t> konfliktschritte;
  auto erledigt = [&](std::size_t nr) {
    if (schritte[nr].art == Art::Konfliktkopie) konfliktschritte.push_back(nr);
    if (!holt(schritte[nr])) return;
    std::lock_guard sperre(arbeiter->stand_sperre);
    auto& laeuft = arbeiter->stand.laeuft;
    if (laeuft && laeuft->dateien > 0) --laeuft->dateien;
  };
  Nachlauf nachlauf;
  auto ernten = [&] {
    for (const auto& a : nachlauf.ernten())
      if (a.platziert) erledigt(a.nr);
  };
  for (std::size_t nr = 0; nr < schritte.size(); ++nr) {
    const auto& schritt = schritte[nr];
    if (arbeiter->abschaltung.abgebrochen() || verbindung.schliessgrund()) break;
    ernten();
    if (holt(schritt)) {
      co_await nachlauf.platz_fuer(schritt.eintrag.hash.value_or(""));
      co_await nachlauf.starten(sitzung, nr, schritt);
      continue;
    }
    // Other steps after the fetches before them, as the log shows them.
    co_await nachlauf.alle_abwarten();
    ernten();
    auto r = co_await sitzung.ausfuehren(schritt);
    if (r && *r) erledigt(nr);
  }
  co_await nachlauf.alle_abwarten();
  ernten();
  std::sort(konfliktschritte.begin(), konfliktschritte.end());
  for (const auto nr : konfliktschritte) ergebnis.konflikte.push_back(schritte[nr].eintrag.pfad);

  sitzungsende.zu_speichern = false;
  ordner_speichern(*arbeiter);
  dienst::ordner_zaehlen(*arbeiter);
  if (arbeiter->geaendert) arbeiter->wecker.wecken();
  if (auto wurzel = Wurzel::oeffnen(arbeiter->pfad))
    (void)::unlinkat(wurzel->fd(), std::string(TEILORDNER).c_str(), AT_REMOVEDIR);

  const Nachricht fertig = Nachricht::Fertig{};
  (void)co_await proto::nachricht_schreiben(senden, fertig);
  auto ende = co_await (arbeiter->abschaltung.warten() || proto::nachricht_lesen(empfangen));
  if (ende.index() == 1) {
    const auto& n = std::get<1>(ende);
    ergebnis.sauber = n && n->als<Nachricht::Fertig>();
  }

  bedienung_halt.abbrechen();
  if (anrufer) {
    verbindung.schliessen(0, "ende");
  } else {
    (void)co_await plattform::laufzeit::mit_frist(dienst::SITZUNG_SCHLIESS_FRIST, verbindung.geschlossen());
  }

  {
    std::lock_guard sperre(arbeiter->stand_sperre);
    arbeiter->stand.laeuft.reset();
    auto& p = arbeiter->stand.partner[partner.id];
    p.problem.reset();
    if (ergebnis.sauber) {
      p.letzter_abgleich = scan::jetzt_ms();
      p.ausstehend = false;
    }
  }
  co_return ergebnis;
}

}  // namespace fennik::ordner
