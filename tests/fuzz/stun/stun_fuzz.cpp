// Any datagram from a TURN server's address. The reader takes it apart
// without fault and what it reads writes back to the same attributes; the
// client takes it in each of its states without fault. The fuzzer cannot
// guess a transaction id or our key, so with the mode byte asking for it
// the message is rewritten as the answer to the client's open request,
// with our key on it: the client's handling of answers is tried too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "plattform/turn/klient.h"
#include "tests/fuzz/fuzz.h"

using namespace fennik::plattform::turn;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

const asio::ip::udp::endpoint SERVER(asio::ip::make_address("192.0.2.1"), 3478);
const auto SCHLUESSEL = langzeitschluessel("nutzer", "fennik.test", "geheim");

Gelesen gelesen(const Bytes& b) {
  auto g = lesen(b);
  if (!g) fennik::fuzz::falsch("eigene Anfrage unlesbar");
  return *g;
}

// The answer to `anfrage`, of the class and with the attributes `vorlage` has.
Bytes als_antwort(const Bytes& anfrage, const Gelesen& vorlage, bool mit_schluessel) {
  Nachricht n;
  n.klasse = vorlage.klasse == Klasse::Fehler ? Klasse::Fehler : Klasse::Erfolg;
  n.methode = gelesen(anfrage).methode;
  n.transaktion = gelesen(anfrage).transaktion;
  for (const auto& a : vorlage.attribute) n.anhaengen(a.typ, a.wert);
  return mit_schluessel ? kodieren(n, SCHLUESSEL, true) : kodieren(n, {}, true);
}

Bytes antwort(const Bytes& anfrage, Klasse k, const std::function<void(Nachricht&)>& fuellen, bool mit_schluessel) {
  Nachricht n;
  n.klasse = k;
  n.methode = gelesen(anfrage).methode;
  n.transaktion = gelesen(anfrage).transaktion;
  fuellen(n);
  return mit_schluessel ? kodieren(n, SCHLUESSEL, true) : kodieren(n, {}, true);
}

// The server's first answer: 401 with realm and nonce.
Bytes nicht_angemeldet(const Bytes& anfrage) {
  return antwort(
      anfrage, Klasse::Fehler,
      [](Nachricht& n) {
        const std::uint8_t code[] = {0, 0, 4, 1};
        n.anhaengen(attribut::ERROR_CODE, code);
        n.anhaengen(attribut::REALM, std::string_view("fennik.test"));
        n.anhaengen(attribut::NONCE, std::string_view("n1"));
      },
      false);
}

// The last request the client sent.
Bytes letzte(Klient& k) {
  auto aus = k.ausgang_nehmen();
  return aus.empty() ? Bytes{} : aus.back();
}

void lesen_pruefen(const Bytes& b) {
  auto g = lesen(b);
  if (!g) return;
  for (const auto& a : g->attribute) {
    (void)g->adresse(a.typ);
    (void)g->u32(a.typ);
    (void)g->text(a.typ);
  }
  (void)g->fehlercode();
  (void)g->unbekanntes_pflichtattribut();
  (void)integritaet_pruefen(b, *g, SCHLUESSEL);
  Nachricht n;
  n.klasse = g->klasse;
  n.methode = g->methode;
  n.transaktion = g->transaktion;
  for (const auto& a : g->attribute) n.anhaengen(a.typ, a.wert);
  const auto kodiert = kodieren(n);
  auto zurueck = lesen(kodiert);  // views into `kodiert`
  fennik::fuzz::pruefen(zurueck.ok(), "eigener Text abgelehnt");
  fennik::fuzz::pruefen(zurueck->klasse == g->klasse && zurueck->methode == g->methode &&
                            zurueck->attribute.size() == g->attribute.size(),
                        "liest sich anders zurück");
  for (std::size_t i = 0; i < g->attribute.size(); ++i)
    fennik::fuzz::pruefen(zurueck->attribute[i].typ == g->attribute[i].typ &&
                              Bytes(zurueck->attribute[i].wert.begin(), zurueck->attribute[i].wert.end()) ==
                                  Bytes(g->attribute[i].wert.begin(), g->attribute[i].wert.end()),
                          "Attribut liest sich anders zurück");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  const std::uint8_t modus = daten[0];
  const Bytes roh(daten + 1, daten + groesse);
  lesen_pruefen(roh);

  KlientEinstellungen e;
  e.server = SERVER;
  e.zugang = {"nutzer", "geheim"};
  Klient k(e);
  const Zeit t0 = Zeit{} + 1000s;
  k.starten(t0);
  k.erlauben(asio::ip::make_address("203.0.113.9"), t0);
  auto erste = letzte(k);

  auto hinein = [&](const Bytes& anfrage, bool mit_schluessel) {
    auto g = lesen(roh);
    if ((modus & 1) && g && !anfrage.empty()) {
      k.empfangen(als_antwort(anfrage, *g, mit_schluessel), t0);
    } else {
      k.empfangen(roh, t0);
    }
  };

  switch ((modus >> 1) % 4) {
    case 0:  // the first Allocate, without our key yet
      hinein(erste, false);
      break;
    case 1: {  // the Allocate with our key
      k.empfangen(nicht_angemeldet(erste), t0);
      hinein(letzte(k), true);
      break;
    }
    default: {  // allocated: a Data indication, or the answer to a refresh or permission
      k.empfangen(nicht_angemeldet(erste), t0);
      k.empfangen(antwort(
                      letzte(k), Klasse::Erfolg,
                      [](Nachricht& n) {
                        n.anhaengen_adresse(attribut::XOR_RELAYED_ADDRESS,
                                            asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 50000));
                        n.anhaengen_u32(attribut::LIFETIME, 600);
                      },
                      true),
                  t0);
      if (k.zustand() != Klient::Zustand::Zugeteilt) fennik::fuzz::falsch("Zuteilung misslungen");
      auto erlaubnis = letzte(k);
      if ((modus >> 1) % 4 == 2) {
        hinein(erlaubnis, true);
      } else {
        k.takt(t0 + 540s);
        hinein(letzte(k), true);
      }
      if (auto d = k.empfangen(roh, t0)) fennik::fuzz::pruefen(d->von.port() != 0, "Daten von Port 0");
      break;
    }
  }
  if (auto r = k.relay()) fennik::fuzz::pruefen(r->port() != 0 && !r->address().is_unspecified(), "Relay unbrauchbar");
  k.ereignisse_nehmen();
  for (auto t = t0; t < t0 + 2h; t += 97s) k.takt(t);
  k.ausgang_nehmen();
  k.beenden(t0 + 2h);
  return 0;
}
