#pragma once
// STUN messages (RFC 8489) with the attributes TURN (RFC 8656) needs.
//
// `Nachricht` is a message being built; `kodieren` writes it and, when asked,
// appends MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT. `lesen` takes a
// datagram apart into views of its attributes (valid while the datagram
// lives), checks the frame and a FINGERPRINT that is present; whether
// MESSAGE-INTEGRITY holds is asked separately, since the key may depend on
// what the message says (realm, nonce). Attributes after MESSAGE-INTEGRITY
// other than FINGERPRINT are dropped, as the RFC says.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::turn {

inline constexpr std::uint32_t MAGIC = 0x2112A442;
inline constexpr std::size_t KOPF_BYTES = 20;
using Transaktion = std::array<std::uint8_t, 12>;

enum class Klasse : std::uint8_t { Anfrage = 0, Hinweis = 1, Erfolg = 2, Fehler = 3 };

namespace methode {
inline constexpr std::uint16_t BINDING = 0x001;
inline constexpr std::uint16_t ALLOCATE = 0x003;
inline constexpr std::uint16_t REFRESH = 0x004;
inline constexpr std::uint16_t SEND = 0x006;
inline constexpr std::uint16_t DATA = 0x007;
inline constexpr std::uint16_t CREATE_PERMISSION = 0x008;
}  // namespace methode

namespace attribut {
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t LIFETIME = 0x000D;
inline constexpr std::uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t DATA = 0x0013;
inline constexpr std::uint16_t REALM = 0x0014;
inline constexpr std::uint16_t NONCE = 0x0015;
inline constexpr std::uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
}  // namespace attribut

struct Nachricht {
  Klasse klasse = Klasse::Anfrage;
  std::uint16_t methode = methode::BINDING;
  Transaktion transaktion{};
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attribute;

  void anhaengen(std::uint16_t typ, std::span<const std::uint8_t> wert);
  void anhaengen(std::uint16_t typ, std::string_view text);
  void anhaengen_u32(std::uint16_t typ, std::uint32_t wert);
  void anhaengen_adresse(std::uint16_t typ, const asio::ip::udp::endpoint& adresse);
};

// The wire form. A non-empty `schluessel` appends MESSAGE-INTEGRITY with it.
std::vector<std::uint8_t> kodieren(const Nachricht& n, std::span<const std::uint8_t> schluessel = {},
                                   bool fingerabdruck = false);

struct AttributSicht {
  std::uint16_t typ = 0;
  std::span<const std::uint8_t> wert;
};

struct Gelesen {
  Klasse klasse = Klasse::Anfrage;
  std::uint16_t methode = 0;
  Transaktion transaktion{};
  std::vector<AttributSicht> attribute;
  // Where MESSAGE-INTEGRITY begins, when there is one.
  std::optional<std::size_t> integritaet_bei;
  bool fingerabdruck = false;

  // The first attribute of that type.
  const AttributSicht* finden(std::uint16_t typ) const;
  std::optional<asio::ip::udp::endpoint> adresse(std::uint16_t typ) const;
  std::optional<std::uint32_t> u32(std::uint16_t typ) const;
  std::optional<std::string> text(std::uint16_t typ) const;
  // ERROR-CODE as number (300..699) and reason.
  std::optional<std::pair<int, std::string>> fehlercode() const;
  // The first attribute in the comprehension-required range (0x0000-0x7FFF)
  // that neither STUN nor TURN defines: such a message must not be acted on.
  std::optional<std::uint16_t> unbekanntes_pflichtattribut() const;
};

// Anything that is no well-formed STUN message (or whose FINGERPRINT does
// not match) is "STUN-Nachricht ungültig".
Ergebnis<Gelesen> lesen(std::span<const std::uint8_t> bytes);

// Whether the MESSAGE-INTEGRITY of `bytes` (as read into `g`) holds for `schluessel`.
bool integritaet_pruefen(std::span<const std::uint8_t> bytes, const Gelesen& g,
                         std::span<const std::uint8_t> schluessel);

// A Send indication carrying `nutzlast` to `an`, written into `ziel`
// (replacing what it held): the hot path, with no allocation once `ziel`
// has grown.
void send_hinweis_schreiben(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast,
                            const Transaktion& t, std::vector<std::uint8_t>& ziel);

// The long-term key: MD5(user ":" realm ":" password). The password is taken
// as given (no SASLprep): plain ASCII passwords are unchanged by it.
std::array<std::uint8_t, 16> langzeitschluessel(std::string_view benutzer, std::string_view realm,
                                                std::string_view passwort);

// The X-Address form (family, port and address XORed with cookie and transaction).
std::vector<std::uint8_t> xor_adresse(const asio::ip::udp::endpoint& adresse, const Transaktion& t);
std::optional<asio::ip::udp::endpoint> xor_adresse_lesen(std::span<const std::uint8_t> wert,
                                                         const Transaktion& t);

// CRC-32 (ISO 3309), as FINGERPRINT uses it before the XOR.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// A quick look: could this be a STUN message at all (first bits, cookie, length)?
bool sieht_aus_wie_stun(std::span<const std::uint8_t> bytes);

}  // namespace fennik::plattform::turn
