#include "ordner/sitzung.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dienst/dienst.h"
#include "dienst/gruss.h"
#include "ordner/auffrischen.h"
#include "ordner/holen.h"
#include "ordner/liefern.h"
#include "ordner/loeschen.h"
#include "ordner/statusaenderungen.h"
#include "ordner/vergleich.h"
#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/aufgabe.h"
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

// Refusals of a session written to the activity log; the rest are only counted out.
constexpr int ABLEHNUNGEN_IM_VERLAUF = 3;
// A refused path is logged with at most this many bytes.
constexpr std::size_t VERLAUF_PFAD_MAX = 200;

// Why a partner's entry is not taken: none, silently (a path the rules
// refuse), or for what it holds (logged).
enum class Ablehnung : std::uint8_t { Keine, Still, ZuTief, ZuVieleGeraete };

Ablehnung partnereintrag_pruefen(const proto::Eintrag& e, const std::optional<std::string>& datenordner) {
  if (e.version.size() > VERSION_IDS_MAX) return Ablehnung::ZuVieleGeraete;
  if (static_cast<std::size_t>(std::count(e.pfad.begin(), e.pfad.end(), '/')) >= PFADTIEFE_MAX)
    return Ablehnung::ZuTief;
  // Nothing of the data folder enters from outside either.
  if (datenordner && scan::liegt_in(e.pfad, *datenordner)) return Ablehnung::Still;
  if (!relpfad_bilden(e.pfad)) return Ablehnung::Still;
  std::string_view rest = e.pfad;
  while (!rest.empty()) {
    const auto schnitt = rest.find('/');
    if (pfad::name_ignorieren(rest.substr(0, schnitt))) return Ablehnung::Still;
    if (schnitt == std::string_view::npos) break;
    rest.remove_prefix(schnitt + 1);
  }
  return !e.hash || hash_gueltig(*e.hash) ? Ablehnung::Keine : Ablehnung::Still;
}

// What stands on the way to a file of the partner's.
struct Weg {
  enum class Art : std::uint8_t { Frei, DateiDarueber, OrdnerDa, Versperrt };
  Art art = Art::Frei;
  std::filesystem::path wo;  // DateiDarueber: the file that holds the place of a folder
};

Weg weg_pruefen(const Wurzel& wurzel, const std::filesystem::path& rel) {
  std::filesystem::path bisher;
  for (auto teil = rel.begin(); teil != rel.end(); ++teil) {
    bisher /= *teil;
    const auto t = teilen(bisher);
    auto ordner = wurzel.oeffnen(t.ordner, O_PATH | O_DIRECTORY);
    if (!ordner) return {Weg::Art::Versperrt, {}};
    struct stat st {};
    if (::fstatat(ordner->fd(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (std::next(teil) == rel.end()) {
      if (S_ISDIR(st.st_mode)) return {Weg::Art::OrdnerDa, bisher};
      if (S_ISLNK(st.st_mode)) return {Weg::Art::Versperrt, bisher};
      return {};
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) return {Weg::Art::DateiDarueber, bisher};
    return {Weg::Art::Versperrt, bisher};
  }
  return {};
}

// Partial files of fetches that will not resume: all but those of `behalten`.
void teile_aufraeumen(const Wurzel& wurzel, const std::set<std::string>& behalten) {
  auto ordner = wurzel.oeffnen(TEILORDNER, O_RDONLY | O_DIRECTORY);
  if (!ordner) return;
  const int fd = ::dup(ordner->fd());
  DIR* liste = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!liste) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> weg;
  while (const dirent* e = ::readdir(liste)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(".teil") && !behalten.contains(std::string(name))) weg.emplace_back(name);
  }
  ::closedir(liste);
  for (const auto& name : weg) (void)::unlinkat(ordner->fd(), name.c_str(), 0);
}

// A path for the log: cut at a UTF-8 boundary, marked as cut.
std::string verlaufspfad(std::string_view pfad) {
  if (pfad.size() <= VERLAUF_PFAD_MAX) return std::string(pfad);
  std::size_t n = VERLAUF_PFAD_MAX;
  while (n > 0 && (static_cast<unsigned char>(pfad[n]) & 0xC0) == 0x80) --n;
  return std::string(pfad.substr(0, n)) + "\xE2\x80\xA6";
}

bool still(const Fehler& f) { return f.hat_ioart(IoArt::Zeitablauf); }

std::string datum_heute() {
  const std::time_t jetzt = std::time(nullptr);
  std::tm lokal{};
  ::localtime_r(&jetzt, &lokal);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &lokal);
  return text;
}

// Returns once `geliefert` (bytes served to the partner and requests
// taken) stood still for a whole `stille`; never for no limit (zero).
asio::awaitable<void> schweigen_abwarten(std::chrono::steady_clock::duration stille,
                                         std::shared_ptr<std::atomic<std::uint64_t>> geliefert) {
  asio::steady_timer uhr(co_await asio::this_coro::executor);
  std::uint64_t vorher = geliefert->load();
  for (;;) {
    if (stille > std::chrono::steady_clock::duration::zero())
      uhr.expires_after(stille);
    else
      uhr.expires_at(asio::steady_timer::time_point::max());
    co_await uhr.async_wait(asio::use_awaitable);
    const std::uint64_t jetzt = geliefert->load();
    if (jetzt == vorher) co_return;
    vorher = jetzt;
  }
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
    if (zu_speichern) dienst::zustand_speichern(arbeiter);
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

  // The steps of this session that cannot be done; one list for the
  // session and the copies that finish its fetches.
  struct Blockliste {
    std::mutex m;
    std::vector<dienst::Blockiert> liste;
  };
  std::shared_ptr<Blockliste> blockiert;

  // Shown in the folder's view; logged once, not every round.
  void blockieren(const std::string& pfad, std::string_view grund) {
    dienst::Blockiert b{pfad, std::string(grund), partner.id};
    {
      std::lock_guard l(blockiert->m);
      blockiert->liste.push_back(b);
    }
    {
      std::lock_guard sperre(arbeiter->stand_sperre);
      auto& liste = arbeiter->stand.blockiert;
      if (std::find(liste.begin(), liste.end(), b) != liste.end()) return;
      liste.push_back(std::move(b));
    }
    eintragen(AktivitaetArt::Blockiert, pfad);
  }

  // After a pass over every step: what this partner's session found blocked
  // is the whole list for this partner.
  void blockiert_abschliessen() {
    std::vector<dienst::Blockiert> gefunden;
    {
      std::lock_guard l(blockiert->m);
      gefunden = blockiert->liste;
    }
    std::lock_guard sperre(arbeiter->stand_sperre);
    std::erase_if(arbeiter->stand.blockiert, [&](const dienst::Blockiert& b) {
      return b.partner == partner.id && std::find(gefunden.begin(), gefunden.end(), b) == gefunden.end();
    });
  }

  // A file of the partner's whose place here holds a folder cannot come;
  // a file here where the partner has a folder is kept under a conflict name
  // and the folder comes.  Both sides end with the folder and the copy.
  bool weg_freimachen(const Wurzel& wurzel, const std::filesystem::path& rel, const std::string& pfad) {
    const Weg weg = weg_pruefen(wurzel, rel);
    switch (weg.art) {
      case Weg::Art::Frei:
        return true;
      case Weg::Art::OrdnerDa:
        blockieren(pfad, "ordner_statt_datei");
        return false;
      case Weg::Art::Versperrt:
        blockieren(pfad, "weg_versperrt");
        return false;
      case Weg::Art::DateiDarueber:
        break;
    }
    const std::string datei = pfadtext_bilden(weg.wo);
    std::optional<proto::Eintrag> eintrag;
    {
      std::lock_guard sperre(arbeiter->manifest_sperre);
      if (auto e = arbeiter->manifest.find(datei); e != arbeiter->manifest.end()) eintrag = e->second;
    }
    // Changed since the rescan, or not known yet: the next round decides.
    if (!unveraendert_pruefen(wurzel, weg.wo, eintrag)) return false;
    const std::string autor = eintrag ? eintrag->autor : arbeiter->eigene_id;
    if (!beiseite_stellen(wurzel, weg.wo, datei, autor, eintrag)) {
      blockieren(pfad, "weg_versperrt");
      return false;
    }
    return weg_pruefen(wurzel, rel).art == Weg::Art::Frei;
  }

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
        if (!lokal || !lokal->hash) {
          auto wurzel = Wurzel::oeffnen(arbeiter->pfad);
          if (!wurzel) co_return std::move(wurzel).fehler();
          const auto rel = relpfad_bilden(a.eintrag.pfad);
          if (rel && !weg_freimachen(*wurzel, *rel, a.eintrag.pfad)) co_return false;
        }
        auto r = co_await holen(a.eintrag, lokal, std::move(uebertragen));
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
    co_return co_await holen(a.eintrag, std::nullopt, std::move(uebertragen));
  }

  // A name that cannot be stored here is a step that cannot be done.
  asio::awaitable<Ergebnis<bool>> holen(proto::Eintrag eintrag, std::optional<proto::Eintrag> lokal,
                                        std::function<void()> uebertragen) {
    auto r = co_await datei_holen(arbeiter, eintrag, std::move(lokal), verbindung, std::move(uebertragen));
    if (!r) co_return gehoert(std::move(r).fehler());
    if (*r == Geholt::NameNichtSpeicherbar) blockieren(eintrag.pfad, "name_nicht_speicherbar");
    co_return *r == Geholt::Platziert;
  }

  // A partner silent in the middle of a body is gone: the session ends as it
  // would on a lost connection.
  Ergebnis<bool> gehoert(Ergebnis<bool> r) {
    if (!r && still(r.fehler())) verbindung.schliessen(0, "still");
    return r;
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
    // The bookkeeping runs at the task's every end: a fetch that threw
    // counts as not placed instead of holding its place for ever.
    // (Named locals: g++ 12 mishandles temporaries beside a co_await.)
    auto platziert = std::make_shared<bool>(false);
    std::function<void()> danach = [z = z_, nr, hash = std::move(hash), platziert] {
      beenden(*z, nr, hash, *platziert);
    };
    const auto ex = co_await asio::this_coro::executor;
    plattform::laufzeit::aufgabe_starten(asio::make_strand(ex),
                                         ausfuehren(z_, std::move(sitzung), std::move(a), platziert),
                                         "nachlauf", std::move(danach));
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
  static asio::awaitable<void> ausfuehren(std::shared_ptr<Zustand> z, Sitzung sitzung, Aktion a,
                                          std::shared_ptr<bool> platziert) {
    const std::function<void()> melden = [z] {
      {
        std::lock_guard l(z->m);
        z->uebertragen = true;
      }
      z->wecker.wecken();
    };
    auto r = co_await sitzung.ausfuehren(a, melden);
    *platziert = r && *r;
  }
  static void beenden(Zustand& z, std::size_t nr, const std::string& hash, bool platziert) {
    {
      std::lock_guard l(z.m);
      z.fertig.push_back({nr, platziert});
      --z.laufend;
      z.inhalte.erase(z.inhalte.find(hash));
      z.uebertragen = true;
    }
    z.wecker.wecken();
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

  // The partner's silence while this side waits for it ends the session as
  // a lost connection would.
  empfangen.stille_setzen(arbeiter->stille);
  auto verloren = [&](const Fehler& f) {
    if (still(f)) verbindung.schliessen(0, "still");
  };

  std::optional<Ergebnis<Nachricht>> gelesen;
  if (anrufer) {
    const Nachricht eigen = eigene_nachricht();
    if (auto r = co_await proto::nachricht_schreiben(senden, eigen); !r) co_return std::move(r).fehler();
    gelesen = co_await proto::nachricht_lesen(empfangen);
  } else {
    gelesen = co_await proto::nachricht_lesen(empfangen);
    if (!*gelesen) {
      verloren(gelesen->fehler());
      co_return std::move(*gelesen).fehler();
    }
    const Nachricht eigen = eigene_nachricht();
    if (auto r = co_await proto::nachricht_schreiben(senden, eigen); !r) co_return std::move(r).fehler();
  }
  if (!*gelesen) {
    verloren(gelesen->fehler());
    co_return std::move(*gelesen).fehler();
  }
  auto* fremd = (*gelesen)->als<Nachricht::Manifest>();
  if (!fremd) co_return Fehler::text("Verzeichnis erwartet");

  Eintraege partner_map;
  int gemeldet = 0;
  for (auto& e : fremd->eintraege) {
    const auto ablehnung = partnereintrag_pruefen(e, arbeiter->datenordner);
    if (ablehnung == Ablehnung::ZuTief || ablehnung == Ablehnung::ZuVieleGeraete) {
      if (gemeldet++ < ABLEHNUNGEN_IM_VERLAUF)
        aktivitaet_eintragen(*arbeiter, partner.name,
                             ablehnung == Ablehnung::ZuTief ? AktivitaetArt::ZuTief : AktivitaetArt::ZuVieleGeraete,
                             verlaufspfad(e.pfad));
    }
    if (ablehnung != Ablehnung::Keine) continue;
    auto pfad = e.pfad;
    partner_map.insert_or_assign(std::move(pfad), std::move(e));
  }
  // The rest of the message's memory goes now, not at the session's end.
  gelesen.reset();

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
  auto geliefert = std::make_shared<std::atomic<std::uint64_t>>(0);
  plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer),
                                       anfragen_bedienen(verbindung, arbeiter, bedienung_halt, geliefert),
                                       "anfragen_bedienen");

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
  Sitzung sitzung{arbeiter, verbindung, partner, geraetename, std::make_shared<Sitzung::Blockliste>()};
  sitzungsende.zu_speichern = true;
  bool alle_versucht = true;
  std::set<std::string> nicht_geholt;
  std::vector<std::size_t> konfliktschritte;
  auto erledigt = [&](std::size_t nr) {
    if (schritte[nr].art == Art::Konfliktkopie) konfliktschritte.push_back(nr);
    if (!holt(schritte[nr])) return;
    std::lock_guard sperre(arbeiter->stand_sperre);
    auto& laeuft = arbeiter->stand.laeuft;
    if (laeuft && laeuft->dateien > 0) --laeuft->dateien;
  };
  // A fetch that did not get placed: its partial file is the resume point
  // of the next try.
  auto misslungen = [&](std::size_t nr) {
    const auto& schritt = schritte[nr];
    if (holt(schritt) && schritt.eintrag.hash)
      nicht_geholt.insert(teil_relpfad(*schritt.eintrag.hash).filename().string());
  };
  Nachlauf nachlauf;
  auto ernten = [&] {
    for (const auto& a : nachlauf.ernten()) {
      if (a.platziert)
        erledigt(a.nr);
      else
        misslungen(a.nr);
    }
  };
  for (std::size_t nr = 0; nr < schritte.size(); ++nr) {
    const auto& schritt = schritte[nr];
    if (arbeiter->abschaltung.abgebrochen() || verbindung.schliessgrund()) {
      alle_versucht = false;
      break;
    }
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
    if (r && *r)
      erledigt(nr);
    else
      misslungen(nr);
  }
  co_await nachlauf.alle_abwarten();
  ernten();
  std::sort(konfliktschritte.begin(), konfliktschritte.end());
  for (const auto nr : konfliktschritte) ergebnis.konflikte.push_back(schritte[nr].eintrag.pfad);

  if (alle_versucht) sitzung.blockiert_abschliessen();
  sitzungsende.zu_speichern = false;
  dienst::zustand_speichern(*arbeiter);
  dienst::ordner_zaehlen(*arbeiter);
  if (arbeiter->geaendert) arbeiter->wecker.wecken();
  if (auto wurzel = Wurzel::oeffnen(arbeiter->pfad)) {
    if (alle_versucht) teile_aufraeumen(*wurzel, nicht_geholt);
    (void)::unlinkat(wurzel->fd(), std::string(TEILORDNER).c_str(), AT_REMOVEDIR);
  }

  const Nachricht fertig = Nachricht::Fertig{};
  (void)co_await proto::nachricht_schreiben(senden, fertig);
  // The partner may still fetch from this side: only a partner that neither
  // ends nor asks for bytes for the whole limit is gone.
  empfangen.stille_setzen({});
  auto ende = co_await (arbeiter->abschaltung.warten() || proto::nachricht_lesen(empfangen) ||
                        schweigen_abwarten(arbeiter->stille, geliefert));
  if (ende.index() == 1) {
    const auto& n = std::get<1>(ende);
    ergebnis.sauber = n && n->als<Nachricht::Fertig>();
  } else if (ende.index() == 2) {
    verbindung.schliessen(0, "still");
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
