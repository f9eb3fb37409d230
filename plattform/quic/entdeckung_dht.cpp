#include <cstdlib>
#include <thread>

#include "plattform/quic/entdeckung_intern.h"

namespace fennik::plattform::quic {

using namespace entdeckung_intern;

namespace entdeckung_intern {

std::shared_ptr<DhtAnschluss> DhtAnschluss::fuer(const Entdeckungsoptionen& o) {
  if (o.ohne_dht) return nullptr;
  if (o.dht) {
    auto a = std::make_shared<DhtAnschluss>();
    a->dht_ = o.dht;
    a->fertig_ = true;
    return a;
  }
  static std::mutex m;
  static std::weak_ptr<DhtAnschluss> prozess;
  std::lock_guard l(m);
  if (auto a = prozess.lock()) return a;
  const char* knoten = std::getenv("FENNIK_DHT_KNOTEN");
  if (nur_loopback_gewuenscht() && !(knoten && *knoten)) return nullptr;
  auto a = std::make_shared<DhtAnschluss>();
  prozess = a;
  std::thread([a] {
    auto d = dht::Dht::starten({});
    std::vector<Bereit> wartende;
    {
      std::lock_guard l(a->m_);
      if (d) a->dht_ = *d;
      a->fertig_ = true;
      wartende.swap(a->wartende_);
    }
    for (auto& f : wartende) f(a->dht_);
  }).detach();
  return a;
}

void DhtAnschluss::wenn_bereit(Bereit f) {
  {
    std::lock_guard l(m_);
    if (!fertig_) {
      wartende_.push_back(std::move(f));
      return;
    }
  }
  f(dht_);
}

}  // namespace entdeckung_intern

void Entdeckung::Kern::dht_anmelden() {
  if (!dht_anschluss || !im_dht_veroeffentlichen) return;
  std::weak_ptr<Kern> schwach = shared_from_this();
  dht_anschluss->wenn_bereit([schwach](const std::shared_ptr<dht::Dht>& d) {
    auto k = schwach.lock();
    if (!d || !k || k->beendet) return;
    {
      std::lock_guard l(k->m);
      k->dht = d;
    }
    // Runs on the DHT's thread for every put: a fresh record each time.
    // Others' loopback and link-local addresses are never dialled from it.
    d->veroeffentlichen(k->identitaet.saat(), [schwach]() -> std::vector<std::uint8_t> {
      auto k = schwach.lock();
      if (!k) return {};
      auto adressen = k->adressen_jetzt();
      if (!k->nur_loopback)
        std::erase_if(adressen, [](const udp::endpoint& a) {
          return a.address().is_loopback() || (a.address().is_v6() && a.address().to_v6().is_link_local());
        });
      return adresseintrag_kodieren(adresseintrag_signieren(k->identitaet, adressen, jetzt_ms()));
    });
    // beenden() may have passed meanwhile.
    if (k->beendet) d->zurueckziehen(k->identitaet.oeffentlich());
  });
}

namespace {

// One walk of the DHT for `w`; the search loop starts the next one when this
// one brought nothing or takes long (a walk under way for the key may have
// passed the nodes before the record got there).
void dht_runde(const std::shared_ptr<dht::Dht>& d, std::shared_ptr<Warter> w, bool loopback) {
  {
    std::lock_guard l(w->m);
    w->dht_laeuft = true;
  }
  d->suchen(w->id, [w, loopback](std::optional<dht::Fund> fund) {
    if (fund) {
      // The DHT proved only that the key's holder stored these bytes.
      auto e = adresseintrag_lesen(fund->wert);
      if (e && e->id == w->id && adresseintrag_frisch(*e, jetzt_ms()))
        w->melden(e->zeit_ms, waehlbare_adressen(*e, nullptr, loopback, !loopback));
    }
    std::lock_guard l(w->m);
    w->dht_laeuft = false;
  }, true);
}

}  // namespace

void Entdeckung::Kern::dht_suchen(const std::shared_ptr<Warter>& w) {
  if (!dht_anschluss) return;
  const bool loopback = nur_loopback;
  dht_anschluss->wenn_bereit([w, loopback](const std::shared_ptr<dht::Dht>& d) {
    if (d) dht_runde(d, w, loopback);
  });
}

}  // namespace fennik::plattform::quic
