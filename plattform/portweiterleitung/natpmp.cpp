// NAT-PMP through libnatpmp, each exchange bounded by the search time.
#include "plattform/portweiterleitung/router.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>

#include <natpmp.h>

#include "plattform/portweiterleitung/antworten.h"
#include "plattform/portweiterleitung/gemeinsam.h"

namespace fennik::plattform::portweiterleitung {

namespace {

using namespace std::chrono_literals;

Fehler natpmp_fehler(int code) {
  const char* text = "NAT-PMP-Antwort unbrauchbar";
  switch (code) {
    case NATPMP_ERR_CANNOTGETGATEWAY: text = KEIN_GATEWAY; break;
    // A failed receive shares its text with a gateway lacking support; the code in the cause still
    // tells them apart.
    case NATPMP_ERR_RECVFROM:
    case NATPMP_ERR_NOGATEWAYSUPPORT: text = "Router spricht kein NAT-PMP"; break;
    case NATPMP_ERR_NOTAUTHORIZED: text = VERWEIGERT; break;
    case NATPMP_ERR_OUTOFRESOURCES: text = KEIN_PLATZ; break;
    case NATPMP_ERR_NETWORKFAILURE: text = OHNE_AUSSEN; break;
    default: break;
  }
  return Fehler::text(text, Fehler::io(IoArt::Sonst, "libnatpmp", code));
}

// Owns one libnatpmp handle and runs one exchange at a time on it: send a request, then let
// austausch wait for its answer before the next is sent.
class NatPmp final : public Router {
 public:
  explicit NatPmp(std::chrono::milliseconds dauer) : dauer_(dauer) {}
  ~NatPmp() override {
    // The handle is closed only if initnatpmp succeeded.
    if (offen_) closenatpmp(&n_);
  }

  Ergebnis<> oeffnen(const std::optional<asio::ip::address_v4>& gateway) {
    // With no gateway given, the 0 flag makes libnatpmp look up the default one and ignore gw.
    in_addr_t gw = gateway ? htonl(gateway->to_uint()) : 0;
    int r = initnatpmp(&n_, gateway ? 1 : 0, gw);
    if (r < 0) return natpmp_fehler(r);
    offen_ = true;
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::NatPmp; }

  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    // The mapping answer carries no external address, so that is fetched first. Each exchange has
    // its own limit: with `dauer_` at 2 s, the whole call can take about 4 s.
    if (int r = sendpublicaddressrequest(&n_); r < 0) return natpmp_fehler(r);
    auto adresse = austausch();
    if (!adresse) return adresse.fehler();
    asio::ip::address_v4 aussen(ntohl(adresse->pnu.publicaddress.addr.s_addr));
    // Stops before a mapping is requested, so none is left on a router without an outside address.
    if (aussen.is_unspecified()) return Fehler::text(OHNE_AUSSEN);

    const auto sekunden = anfrage_sekunden(lebensdauer);
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, innen, wunsch, sekunden); r < 0)
      return natpmp_fehler(r);
    auto antwort = austausch();
    if (!antwort) return antwort.fehler();
    const auto& a = antwort->pnu.newportmapping;
    // The port and lifetime are those the router granted, which may differ from the ones asked
    // for.
    return natpmp_abbildung(adresse->pnu.publicaddress.addr.s_addr, a.privateport, a.mappedpublicport, a.lifetime,
                            innen);
  }

  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    // A delete asks for lifetime 0 and external port 0.
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, abbildung.innen, 0, 0); r < 0)
      return natpmp_fehler(r);
    auto antwort = austausch();
    if (!antwort) return antwort.fehler();
    return {};
  }

 private:
  // One request to its answer, resent on libnatpmp's schedule, for at most
  // `dauer_` (the protocol's own 9 tries would take a minute).
  Ergebnis<natpmpresp_t> austausch() {
    const auto ende = Uhr::now() + dauer_;
    for (;;) {
      natpmpresp_t antwort{};
      // Never blocks: it reads an answer, or resends once the retry time has passed, or reports
      // NATPMP_TRYAGAIN.
      int r = readnatpmpresponseorretry(&n_, &antwort);
      if (r >= 0) return antwort;
      if (r != NATPMP_TRYAGAIN) return natpmp_fehler(r);
      auto rest = ende - Uhr::now();
      if (rest <= 0s) return Fehler::text("Router spricht kein NAT-PMP", Fehler::io(IoArt::Zeitablauf));
      timeval bis{};
      getnatpmprequesttimeout(&n_, &bis);
      // Sleeps until the next resend or the end, whichever is sooner: 180 ms left against a 250 ms
      // retry time gives 180 ms.
      auto warten = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(rest),
          std::chrono::milliseconds(bis.tv_sec * 1000 + bis.tv_usec / 1000));
      pollfd p{n_.s, POLLIN, 0};
      // The result is not needed, since the next read handles data and timeout alike. The minimum
      // of 1 ms avoids spinning on 0 and an endless wait on a negative value.
      poll(&p, 1, static_cast<int>(std::max<std::int64_t>(warten.count(), 1)));
    }
  }

  std::chrono::milliseconds dauer_;
  natpmp_t n_{};
  bool offen_ = false;
};

}  // namespace

// Only opens the handle; whether the router speaks NAT-PMP shows at the first exchange.
Ergebnis<std::unique_ptr<Router>> natpmp_finden(const Suche& suche) {
  auto router = std::make_unique<NatPmp>(suche.dauer);
  if (auto r = router->oeffnen(suche.gateway); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

}  // namespace fennik::plattform::portweiterleitung
