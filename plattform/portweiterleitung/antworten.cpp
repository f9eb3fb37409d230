/*
 * Turns router answers into an Abbildung or an error. The PCP reader first sorts out datagrams
 * that don't match the request, then reports refusals, and only then reads the mapping; the
 * NAT-PMP function checks fields already split out by its caller.
 */
#include "plattform/portweiterleitung/antworten.h"

#include <arpa/inet.h>

#include <cstring>

#include "plattform/portweiterleitung/gemeinsam.h"

namespace fennik::plattform::portweiterleitung {

namespace {

Fehler pcp_fehler(int ergebnis) {
  const char* text = "PCP-Antwort unbrauchbar";
  switch (ergebnis) {
    case 1: text = "Router spricht kein PCP"; break;                 // UNSUPP_VERSION
    case 2: text = VERWEIGERT; break;     // NOT_AUTHORIZED
    case 8: text = KEIN_PLATZ; break;     // NO_RESOURCES
    case 11: text = VERWEIGERT; break;    // CANNOT_PROVIDE_EXTERNAL
    default: break;
  }
  return Fehler::text(text, Fehler::io(IoArt::Sonst, "PCP", ergebnis));
}
}  // namespace

std::optional<Ergebnis<Abbildung>> pcp_antwort_lesen(std::span<const std::uint8_t> b, const PcpAnfrage& anfrage) {
  if (b.size() < 4 || b[1] != (0x80 | PCP_MAP)) return std::nullopt;
  // Checked before length and nonce, because an answer in another version need not have either in
  // the PCP layout.
  if (b[0] != 2) return pcp_fehler(1);
  if (b.size() < PCP_LAENGE || std::memcmp(&b[24], anfrage.nonce.data(), anfrage.nonce.size()) != 0 ||
      b[36] != PROTOKOLL_UDP || ((b[40] << 8) | b[41]) != anfrage.innen)
    return std::nullopt;
  if (b[3] != 0) return pcp_fehler(b[3]);
  std::uint32_t dauer_antwort = 0, aussen_netz = 0;
  std::memcpy(&dauer_antwort, &b[4], 4);
  std::memcpy(&aussen_netz, &b[56], 4);
  // Ports arrive high byte first: 0x1F and 0x90 give 0x1F90, which is 8080.
  auto port = static_cast<std::uint16_t>((b[42] << 8) | b[43]);
  Abbildung abbildung{{asio::ip::address_v4(ntohl(aussen_netz)), port}, anfrage.innen, Verfahren::Pcp,
                      std::chrono::seconds(ntohl(dauer_antwort))};
  // A removal (0 seconds) may come back with zero port, lifetime and address; for a real request
  // each of these makes the mapping unusable.
  if (anfrage.sekunden != 0 && (port == 0 || abbildung.lebensdauer.count() == 0 ||
                                abbildung.aussen.address().to_v4().is_unspecified()))
    return Fehler::text("PCP-Antwort unbrauchbar");
  return abbildung;
}

Ergebnis<Abbildung> natpmp_abbildung(std::uint32_t aussen_netz, std::uint16_t privat, std::uint16_t oeffentlich,
                                     std::uint32_t lebensdauer, std::uint16_t innen) {
  // The address comes in network order, while the ports and lifetime are already in host order.
  asio::ip::address_v4 aussen(ntohl(aussen_netz));
  if (aussen.is_unspecified()) return Fehler::text(OHNE_AUSSEN);
  if (privat != innen || oeffentlich == 0 || lebensdauer == 0) return Fehler::text("NAT-PMP-Antwort unbrauchbar");
  return Abbildung{{aussen, oeffentlich}, innen, Verfahren::NatPmp, std::chrono::seconds(lebensdauer)};
}

}  // namespace fennik::plattform::portweiterleitung
