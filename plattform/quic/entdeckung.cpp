#include "plattform/quic/entdeckung.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/quic/entdeckung_intern.h"

namespace fennik::plattform::quic {

using namespace entdeckung_intern;

namespace {

// Well inside EINTRAG_MAX_ALTER, so a living endpoint's record never goes stale.
constexpr auto NEU_SIGNIEREN = 60s;
// A searcher looks at the record folder this often and repeats its query
// with growing pauses up to the last value.
constexpr auto ORDNER_TAKT = 250ms;
constexpr auto ERSTE_WIEDERHOLUNG = 250ms;
constexpr auto LETZTE_WIEDERHOLUNG = 2000ms;
// A DHT walk that brought nothing is followed by the next after this pause.
constexpr auto DHT_PAUSE = 1000ms;
// A walk still under way after this long waits out nodes that never answer,
// and it asked the others before the record may have got there: a fresh walk
// starts beside it.
constexpr auto DHT_NEUER_GANG = 3000ms;

}  // namespace

bool nur_loopback_gewuenscht() {
  const char* w = std::getenv("FENNIK_NUR_LOOPBACK");
  // Anything but an explicit "0" keeps discovery on loopback: the safe side.
  return w && *w && std::strcmp(w, "0") != 0;
}

namespace entdeckung_intern {

// The addresses of a record that are worth dialling from here. `quelle` is
// the sender of a multicast record, none for one from the record folder or
// the DHT (`von_fern`: it may come from anywhere).
std::vector<udp::endpoint> waehlbare_adressen(const Adresseintrag& e, const udp::endpoint* quelle,
                                              bool nur_loopback, bool von_fern) {
  von_fern = von_fern || (quelle && !quelle->address().is_loopback());
  std::vector<udp::endpoint> aus;
  for (auto ziel : e.adressen) {
    auto a = ziel.address();
    if (nur_loopback && !a.is_loopback()) continue;
    // Another machine's loopback would reach our own.
    if (von_fern && a.is_loopback()) continue;
    if (a.is_v6() && a.to_v6().is_link_local()) {
      // Usable only over the link the record came in on.
      if (!quelle || !quelle->address().is_v6() || !quelle->address().to_v6().is_link_local()) continue;
      auto v6 = a.to_v6();
      v6.scope_id(quelle->address().to_v6().scope_id());
      if (v6.scope_id() == 0) continue;
      ziel.address(v6);
    }
    aus.push_back(ziel);
  }
  return aus;
}

}  // namespace entdeckung_intern

// --- publishing -------------------------------------------------------------

std::vector<udp::endpoint> Entdeckung::Kern::adressen_jetzt() {
  std::vector<udp::endpoint> dazu;
  {
    std::lock_guard l(m);
    for (const auto& liste : zusatz)
      for (const auto& a : liste)
        if (std::find(dazu.begin(), dazu.end(), a) == dazu.end()) dazu.push_back(a);
  }
  if (dazu.size() > MAX_ADRESSEN) dazu.resize(MAX_ADRESSEN);
  auto aus = eigene_adressen(nur_loopback, port, MAX_ADRESSEN - dazu.size());
  for (const auto& a : dazu)
    if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
  return aus;
}

void Entdeckung::Kern::zusatz_setzen(Adressquelle quelle, std::vector<udp::endpoint> adressen) {
  std::vector<udp::endpoint> neu;
  for (auto a : adressen) {
    // Records carry plain IPv4 and no scope ids.
    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
      a.address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()));
    if (a.address().is_unspecified() || a.address().is_multicast() || a.port() == 0) continue;
    if (nur_loopback && !a.address().is_loopback()) continue;
    if (std::find(neu.begin(), neu.end(), a) == neu.end()) neu.push_back(a);
  }
  {
    std::lock_guard l(m);
    auto& liste = zusatz.at(static_cast<std::size_t>(quelle));
    if (liste == neu) return;
    liste = std::move(neu);
    if (!veroeffentlicht || beendet) return;
  }
  asio::post(strang, [selbst = shared_from_this()] {
    if (selbst->beendet) return;
    selbst->eintrag_erneuern();
    std::vector<std::uint8_t> eintrag;
    {
      std::lock_guard l(selbst->m);
      eintrag = selbst->eigener_eintrag;
    }
    selbst->an_gruppe_senden(eintrag);
  });
}

void Entdeckung::Kern::eintrag_erneuern() {
  auto eintrag = adresseintrag_signieren(identitaet, adressen_jetzt(), jetzt_ms());
  auto bytes = adresseintrag_kodieren(eintrag);
  std::shared_ptr<dht::Dht> geaendert;
  {
    std::lock_guard l(m);
    eigener_eintrag = bytes;
    if (eintrag.adressen != zuletzt_veroeffentlicht) {
      zuletzt_veroeffentlicht = eintrag.adressen;
      geaendert = dht;
    }
  }
  // The DHT's schedule renews the record; a change goes out at once.
  if (geaendert) geaendert->neu_veroeffentlichen(identitaet.oeffentlich());
  std::lock_guard l(datei_m);
  if (beendet || !ordner || !ordner_pruefen(*ordner, true)) return;
  if (datei_schreiben(datei_in(*ordner, identitaet.oeffentlich()), bytes)) datei_inhalt = std::move(bytes);
}

asio::awaitable<void> Entdeckung::Kern::veroeffentlichen() {
  {
    std::lock_guard l(m);
    if (veroeffentlicht || beendet) co_return;
    veroeffentlicht = true;
  }
  if (ordner && ordner_pruefen(*ordner, true)) ordner_aufraeumen(*ordner);
  eintrag_erneuern();
  dht_anmelden();
  auto selbst = shared_from_this();
  // (No lambda with captures inside a co_await: g++ 12 releases its captures twice.)
  co_await asio::co_spawn(strang, ankuendigen(selbst), asio::use_awaitable);
  laufzeit::aufgabe_starten(strang, neu_signieren_schleife(selbst), "neu_signieren");
}

asio::awaitable<void> Entdeckung::Kern::ankuendigen(std::shared_ptr<Kern> selbst) {
  selbst->netz_starten();
  // Searchers that started before us hear of us at once.
  std::vector<std::uint8_t> eintrag;
  {
    std::lock_guard l(selbst->m);
    eintrag = selbst->eigener_eintrag;
  }
  selbst->letzte_antwort = Uhr::now();
  selbst->an_gruppe_senden(eintrag);
  co_return;
}

asio::awaitable<void> Entdeckung::Kern::neu_signieren_schleife(std::shared_ptr<Kern> selbst) {
  while (!selbst->beendet) {
    selbst->takt.expires_after(NEU_SIGNIEREN);
    std::error_code ec;
    co_await selbst->takt.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet) co_return;
    selbst->schnittstellen_auffrischen();
    selbst->eintrag_erneuern();
  }
}

// --- looking up -------------------------------------------------------------

std::vector<std::shared_ptr<Warter>> Entdeckung::Kern::warter_fuer(const Schluessel& id) {
  std::vector<std::shared_ptr<Warter>> aus;
  std::lock_guard l(m);
  for (const auto& w : warter)
    if (w->id == id) aus.push_back(w);
  return aus;
}

asio::awaitable<std::vector<udp::endpoint>> Entdeckung::Kern::suchen(Schluessel id,
                                                                     std::chrono::milliseconds frist) {
  if (beendet) co_return std::vector<udp::endpoint>{};
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Warter>(id);
  {
    std::lock_guard l(m);
    warter.push_back(w);
  }
  auto selbst = shared_from_this();
  struct Abmelden {
    Kern* k;
    Warter* w;
    ~Abmelden() {
      {
        std::lock_guard l(w->m);
        w->vorbei = true;
      }
      std::lock_guard l(k->m);
      std::erase_if(k->warter, [this](const auto& x) { return x.get() == w; });
    }
  } abmelden{this, w.get()};
  // beenden() may have passed before we were on the list.
  if (beendet) co_return std::vector<udp::endpoint>{};

  // Any limit a caller may pass, without overflowing the clock.
  frist = std::clamp<std::chrono::milliseconds>(frist, 0ms, std::chrono::hours(24 * 365));
  const auto schluss = Uhr::now() + frist;
  auto naechste_anfrage = Uhr::now();
  auto naechste_dht_runde = Uhr::now();
  auto letzte_dht_runde = Uhr::time_point{};
  std::chrono::milliseconds pause = ERSTE_WIEDERHOLUNG;
  asio::steady_timer wecker(ex);
  for (;;) {
    if (auto e = ordner_lesen(id)) w->melden(e->zeit_ms, waehlbare_adressen(*e, nullptr, nur_loopback));
    auto platz = std::make_shared<laufzeit::Platz>();
    {
      std::lock_guard l(w->m);
      if (!w->adressen.empty() || w->ende) co_return w->adressen;
      w->wartende.hinzu(platz);
    }

    auto jetzt = Uhr::now();
    if (jetzt >= schluss) co_return std::vector<udp::endpoint>{};
    if (dht_anschluss && jetzt >= naechste_dht_runde) {
      bool laeuft;
      {
        std::lock_guard l(w->m);
        laeuft = w->dht_laeuft;
      }
      if (!laeuft || jetzt >= letzte_dht_runde + DHT_NEUER_GANG) {
        dht_suchen(w);
        letzte_dht_runde = jetzt;
        naechste_dht_runde = jetzt + DHT_PAUSE;
      }
    }
    if (jetzt >= naechste_anfrage) {
      asio::post(strang, [selbst, id] { selbst->anfragen(id); });
      naechste_anfrage = jetzt + pause;
      pause = std::min(pause * 2, std::chrono::milliseconds(LETZTE_WIEDERHOLUNG));
    }
    wecker.expires_at(std::min({schluss, jetzt + ORDNER_TAKT, naechste_anfrage}));
    wecker.async_wait([platz](std::error_code ec) {
      if (!ec) platz->wecken();
    });
    if (!co_await laufzeit::parken(platz)) co_return std::vector<udp::endpoint>{};
  }
}

// --- the end ----------------------------------------------------------------

void Entdeckung::Kern::beenden() {
  if (beendet.exchange(true)) return;
  std::vector<std::shared_ptr<Warter>> alle;
  {
    std::lock_guard l(m);
    alle = warter;
  }
  for (auto& w : alle) w->beenden();
  {
    std::lock_guard l(m);
    netz_w.alle_wecken();
  }
  std::shared_ptr<dht::Dht> d;
  {
    std::lock_guard l(m);
    d = std::move(dht);
  }
  if (d) d->zurueckziehen(identitaet.oeffentlich());
  {
    // Only our own record: an endpoint of the same key may have replaced it.
    std::lock_guard l(datei_m);
    if (ordner && !datei_inhalt.empty()) {
      auto pfad = datei_in(*ordner, identitaet.oeffentlich());
      if (auto jetzt = klein_lesen(pfad); jetzt && *jetzt == datei_inhalt) ::unlink(pfad.c_str());
      datei_inhalt.clear();
    }
  }
  asio::post(strang, [selbst = shared_from_this()] {
    std::error_code ec;
    selbst->mc4.close(ec);
    selbst->mc6.close(ec);
    selbst->netzlink.close(ec);
    selbst->netz_uhr.cancel();
    selbst->netz_ansage_uhr.cancel();
    selbst->takt.cancel();
  });
}

// --- the class --------------------------------------------------------------

Entdeckung::Entdeckung(asio::any_io_executor ausfuehrer, const Identitaet& identitaet, std::uint16_t port,
                       Entdeckungsoptionen optionen)
    : kern_(std::make_shared<Kern>(std::move(ausfuehrer), identitaet, port, optionen)) {}

Entdeckung::~Entdeckung() { beenden(); }

asio::awaitable<void> Entdeckung::veroeffentlichen() {
  auto kern = kern_;
  try {
    co_await kern->veroeffentlichen();
  } catch (...) {
    // Publication is best effort: the endpoint stays usable by dialling out.
  }
}

asio::awaitable<std::vector<udp::endpoint>> Entdeckung::suchen(Schluessel id, std::chrono::milliseconds frist) {
  auto kern = kern_;
  try {
    co_return co_await kern->suchen(id, frist);
  } catch (...) {
    co_return std::vector<udp::endpoint>{};
  }
}

void Entdeckung::zusatz_setzen(Adressquelle quelle, std::vector<udp::endpoint> adressen) {
  try {
    kern_->zusatz_setzen(quelle, std::move(adressen));
  } catch (...) {
  }
}

std::vector<udp::endpoint> Entdeckung::direkte_adressen() const {
  try {
    std::vector<udp::endpoint> aus;
    {
      std::lock_guard l(kern_->m);
      for (auto q : {Adressquelle::Router, Adressquelle::Reflexiv})
        for (const auto& a : kern_->zusatz.at(static_cast<std::size_t>(q)))
          if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
    }
    for (const auto& a : eigene_adressen(kern_->nur_loopback, kern_->port, MAX_ADRESSEN))
      if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
    return aus;
  } catch (...) {
    return {};
  }
}

bool Entdeckung::mit_dht() const { return kern_->dht_anschluss != nullptr; }

asio::awaitable<void> Entdeckung::netzwechsel_abwarten() {
  auto kern = kern_;
  try {
    co_await kern->netzwechsel_abwarten();
  } catch (...) {
  }
}

void Entdeckung::beenden() {
  try {
    kern_->beenden();
  } catch (...) {
  }
}

}  // namespace fennik::plattform::quic
