// UPnP IGD through miniupnpc: SSDP discovery, then the gateway's control URL.
#include "plattform/portweiterleitung/router.h"

#include <array>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "plattform/portweiterleitung/gemeinsam.h"

namespace fennik::plattform::portweiterleitung {

namespace {

// The inner error keeps the library's number, so callers can pass a discovery error, a device kind
// or a command result alike.
Fehler upnp_fehler(const char* was, int code) {
  return Fehler::text(std::string("UPnP: ") + was, Fehler::io(IoArt::Sonst, "miniupnpc", code));
}

// Conflict moves `abbilden` on to the next port; the other code makes it repeat the same port
// without a lease.
constexpr int UPNP_KONFLIKT = 718;        // ConflictInMappingEntry
constexpr int UPNP_NUR_DAUERHAFT = 725;  // OnlyPermanentLeasesSupported

// Holds what one discovery found. `urls_` owns strings allocated by miniupnpc, and `urls_da_`
// records whether they need freeing.
class Upnp final : public Router {
 public:
  Upnp() = default;
  ~Upnp() override {
    if (urls_da_) FreeUPNPUrls(&urls_);
  }

  // Must succeed before any other call. The order inside matters: the device list is needed to
  // pick the gateway and is released right after, since the URLs are copies of their own.
  Ergebnis<> finden(const Suche& suche) {
    int fehler = 0;
    const char* schnittstelle = suche.schnittstelle.empty() ? nullptr : suche.schnittstelle.c_str();
    UPNPDev* geraete = upnpDiscover(static_cast<int>(suche.dauer.count()), schnittstelle, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &fehler);
    if (!geraete) return upnp_fehler("kein Internet-Gateway gefunden", fehler);
    std::array<char, 64> lan{};
    // `lan` receives the local address that faces this gateway, which later becomes the target of
    // the forwarding.
    int art = UPNP_GetValidIGD(geraete, &urls_, &daten_, lan.data(), static_cast<int>(lan.size()));
    freeUPNPDevlist(geraete);
    // Any device found fills the URLs, even one that the next line turns down.
    urls_da_ = art != 0;
    if (art != 1) return upnp_fehler("kein verbundenes Internet-Gateway gefunden", art);
    lan_ = lan.data();
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::Upnp; }

  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    std::array<char, 40> ip{};
    if (int r = UPNP_GetExternalIPAddress(urls_.controlURL, daten_.first.servicetype, ip.data()); r != 0)
      return upnp_fehler("externe Adresse unbekannt", r);
    std::error_code ungueltig;
    auto aussen = asio::ip::make_address_v4(ip.data(), ungueltig);
    if (ungueltig || aussen.is_unspecified()) return Fehler::text(std::string("UPnP: ") + OHNE_AUSSEN);

    // The wished port first, then a few others when it is taken by someone else.
    std::vector<std::uint16_t> ports{wunsch ? wunsch : innen};
    std::mt19937 zufall{std::random_device{}()};
    std::uniform_int_distribution<int> bereich(1024, 65535);
    // Repeats among the random ports are possible and cost only a wasted try.
    for (int i = 0; i < 3; ++i) ports.push_back(static_cast<std::uint16_t>(bereich(zufall)));

    const std::string innen_text = std::to_string(innen);
    std::int64_t dauer = lebensdauer.count();
    int letzter = 0;
    // Example with lease 3600 and port 4433: error 725 repeats 4433 with lease 0, then error 718
    // moves on to the first random port, still with lease 0. That makes five requests at most.
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string port_text = std::to_string(ports[i]);
      const std::string dauer_text = std::to_string(dauer);
      letzter = UPNP_AddPortMapping(urls_.controlURL, daten_.first.servicetype, port_text.c_str(), innen_text.c_str(),
                                    lan_.c_str(), "Fennik", "UDP", nullptr, dauer_text.c_str());
      if (letzter == 0)
        return Abbildung{{aussen, ports[i]}, innen, Verfahren::Upnp, std::chrono::seconds(dauer)};
      // Stepping back cancels the loop's increment, also at index 0, where the unsigned value
      // wraps and returns. The test for a non-zero lease keeps this from looping forever.
      if (letzter == UPNP_NUR_DAUERHAFT && dauer != 0) {
        dauer = 0;  // removed at close all the same
        --i;
        continue;
      }
      // Errors other than a conflict do not depend on the port, so the remaining ones are skipped.
      if (letzter != UPNP_KONFLIKT) break;
    }
    return upnp_fehler(VERWEIGERT, letzter);
  }

  // Needs the external port that `abbilden` returned, which may differ from the wished one. A
  // mapping with lease 0 does not expire by itself and relies on this call.
  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    const std::string port_text = std::to_string(abbildung.aussen.port());
    if (int r = UPNP_DeletePortMapping(urls_.controlURL, daten_.first.servicetype, port_text.c_str(), "UDP", nullptr);
        r != 0)
      return upnp_fehler("Weiterleitung nicht entfernt", r);
    return {};
  }

 private:
  UPNPUrls urls_{};
  IGDdatas daten_{};
  bool urls_da_ = false;
  std::string lan_;
};

}  // namespace

// The object leaves here only with a connected gateway; otherwise its destructor frees what
// discovery left.
Ergebnis<std::unique_ptr<Router>> upnp_finden(const Suche& suche) {
  auto router = std::make_unique<Upnp>();
  if (auto r = router->finden(suche); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

}  // namespace fennik::plattform::portweiterleitung
