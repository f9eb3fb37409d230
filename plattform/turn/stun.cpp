/*
 * Writes and reads STUN messages, the format of the TURN requests, answers and indications.
 * Outgoing messages are collected in a `Nachricht` and laid out by `kodieren`, while Send
 * indications skip that step and go straight into the caller's buffer. Incoming bytes pass through
 * `lesen`, which checks the layout and yields a `Gelesen` whose attributes are views into those
 * bytes, so the datagram must outlive it. `lesen` does not check MESSAGE-INTEGRITY; that needs the
 * key and a separate call of `integritaet_pruefen` with the same bytes.
 */
#include "plattform/turn/stun.h"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <zlib.h>

namespace fennik::plattform::turn {

namespace {

constexpr std::uint32_t FINGERABDRUCK_XOR = 0x5354554e;
constexpr std::size_t HMAC_BYTES = 20;

// STUN numbers are big-endian on the wire: 0x1234 is written as 12 34 whatever the machine's own
// order.
void u16_schreiben(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void u32_schreiben(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t u16_lesen(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t u32_lesen(const std::uint8_t* p) {
  // Widened before the shift: a plain byte would become a signed int, and a first byte of 0x80 or
  // more would run into its sign bit.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Attributes begin at multiples of four: 5 becomes 8, while 8 stays 8.
std::size_t aufgerundet(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// The two class bits sit between the method bits, at positions 4 and 8, so the method's upper
// parts move left by one and two. Class 2 with method 3 gives 0x0103; `lesen` undoes this.
std::uint16_t typ_feld(Klasse k, std::uint16_t m) {
  auto c = static_cast<std::uint16_t>(k);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

void attribut_schreiben(std::vector<std::uint8_t>& b, std::uint16_t typ, std::span<const std::uint8_t> wert) {
  std::size_t bei = b.size();
  // Filled with zeros, which supplies the padding; the length field gets the unpadded size. A
  // value of 5 bytes adds 12 bytes but states 5. `wert` must not point into `b`, as growing may
  // move the buffer.
  b.resize(bei + 4 + aufgerundet(wert.size()), 0);
  u16_schreiben(&b[bei], typ);
  u16_schreiben(&b[bei + 2], static_cast<std::uint16_t>(wert.size()));
  // With an empty value the buffer ends right after the attribute's header, so `b[bei + 4]` would
  // not exist.
  if (!wert.empty()) std::memcpy(&b[bei + 4], wert.data(), wert.size());
}

std::array<std::uint8_t, HMAC_BYTES> hmac_sha1(std::span<const std::uint8_t> schluessel,
                                               std::span<const std::uint8_t> daten) {
  std::array<std::uint8_t, HMAC_BYTES> aus{};
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, schluessel.data(), schluessel.size(), daten.data(), daten.size(), aus.data());
  return aus;
}

Fehler ungueltig() { return Fehler::text("STUN-Nachricht ungültig"); }

}  // namespace

void Nachricht::anhaengen(std::uint16_t typ, std::span<const std::uint8_t> wert) {
  // Copies the value, so the caller's buffer may go away before `kodieren` runs. Attributes are
  // written in the order they were added.
  attribute.emplace_back(typ, std::vector<std::uint8_t>(wert.begin(), wert.end()));
}

void Nachricht::anhaengen(std::uint16_t typ, std::string_view text) {
  anhaengen(typ, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Nachricht::anhaengen_u32(std::uint16_t typ, std::uint32_t wert) {
  std::array<std::uint8_t, 4> b{};
  u32_schreiben(b.data(), wert);
  anhaengen(typ, b);
}

void Nachricht::anhaengen_adresse(std::uint16_t typ, const asio::ip::udp::endpoint& adresse) {
  // Uses the transaction id as it is now: it must be set before and not changed afterwards, or the
  // receiver decodes another IPv6 address.
  anhaengen(typ, xor_adresse(adresse, transaktion));
}

std::vector<std::uint8_t> kodieren(const Nachricht& n, std::span<const std::uint8_t> schluessel,
                                   bool fingerabdruck) {
  std::vector<std::uint8_t> b(KOPF_BYTES, 0);
  u16_schreiben(&b[0], typ_feld(n.klasse, n.methode));
  u32_schreiben(&b[4], MAGIC);
  std::memcpy(&b[8], n.transaktion.data(), n.transaktion.size());
  for (const auto& [typ, wert] : n.attribute) attribut_schreiben(b, typ, wert);
  // Each check covers the message as if it ended with its own attribute.
  if (!schluessel.empty()) {
    // The length has to count the integrity attribute before the HMAC is taken, but not the
    // fingerprint behind it. With 40 bytes of attributes it reads 64 here, and 72 for the CRC
    // below.
    u16_schreiben(&b[2], static_cast<std::uint16_t>(b.size() - KOPF_BYTES + 4 + HMAC_BYTES));
    auto mac = hmac_sha1(schluessel, b);
    attribut_schreiben(b, attribut::MESSAGE_INTEGRITY, mac);
  }
  if (fingerabdruck) {
    u16_schreiben(&b[2], static_cast<std::uint16_t>(b.size() - KOPF_BYTES + 8));
    std::array<std::uint8_t, 4> fp{};
    u32_schreiben(fp.data(), crc32(b) ^ FINGERABDRUCK_XOR);
    attribut_schreiben(b, attribut::FINGERPRINT, fp);
  }
  // Needed when neither check is asked for; after a fingerprint it writes the same value again.
  u16_schreiben(&b[2], static_cast<std::uint16_t>(b.size() - KOPF_BYTES));
  return b;
}

void send_hinweis_schreiben(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast,
                            const Transaktion& t, std::vector<std::uint8_t>& ziel) {
  auto adresse = xor_adresse(an, t);
  // Lets the caller reuse one buffer without old bytes showing through: the 20 header bytes are
  // all overwritten, and what the attributes add is zeroed on growth. `nutzlast` must not lie in
  // `ziel`.
  ziel.resize(KOPF_BYTES);
  u16_schreiben(&ziel[0], typ_feld(Klasse::Hinweis, methode::SEND));
  u32_schreiben(&ziel[4], MAGIC);
  std::memcpy(&ziel[8], t.data(), t.size());
  attribut_schreiben(ziel, attribut::XOR_PEER_ADDRESS, adresse);
  attribut_schreiben(ziel, attribut::DATA, nutzlast);
  u16_schreiben(&ziel[2], static_cast<std::uint16_t>(ziel.size() - KOPF_BYTES));
}

bool sieht_aus_wie_stun(std::span<const std::uint8_t> bytes) {
  // The size test comes first because the others index into the header. The stated length must fit
  // exactly, so a datagram of 28 bytes has to state 8; trailing bytes make it fail.
  return bytes.size() >= KOPF_BYTES && (bytes[0] & 0xC0) == 0 && u32_lesen(&bytes[4]) == MAGIC &&
         u16_lesen(&bytes[2]) == bytes.size() - KOPF_BYTES && bytes.size() % 4 == 0;
}

Ergebnis<Gelesen> lesen(std::span<const std::uint8_t> bytes) {
  if (!sieht_aus_wie_stun(bytes)) return ungueltig();
  Gelesen g;
  std::uint16_t t = u16_lesen(&bytes[0]);
  // Gathers the class bits from positions 4 and 8: 0x0103 gives class 2 and, in the next line,
  // method 3.
  g.klasse = static_cast<Klasse>(((t >> 4) & 1) | ((t >> 7) & 2));
  g.methode = static_cast<std::uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
  std::memcpy(g.transaktion.data(), &bytes[8], g.transaktion.size());

  std::size_t bei = KOPF_BYTES;
  while (bei < bytes.size()) {
    if (g.fingerabdruck) return ungueltig();  // FINGERPRINT comes last
    if (bytes.size() - bei < 4) return ungueltig();
    std::uint16_t typ = u16_lesen(&bytes[bei]);
    std::size_t laenge = u16_lesen(&bytes[bei + 2]);
    // Compares with what is left instead of adding to `bei`. The test above guarantees four bytes,
    // so the subtraction cannot wrap.
    if (aufgerundet(laenge) > bytes.size() - bei - 4) return ungueltig();
    auto wert = bytes.subspan(bei + 4, laenge);
    if (typ == attribut::FINGERPRINT) {
      if (laenge != 4) return ungueltig();
      // The CRC covers what precedes this attribute. The header's length already counts the
      // fingerprint, as the sender's did, so nothing needs to be patched.
      if ((crc32(bytes.first(bei)) ^ FINGERABDRUCK_XOR) != u32_lesen(wert.data())) return ungueltig();
      g.fingerabdruck = true;
    } else if (!g.integritaet_bei) {
      if (typ == attribut::MESSAGE_INTEGRITY) {
        if (laenge != HMAC_BYTES) return ungueltig();
        g.integritaet_bei = bei;
      } else {
        // Reached only before MESSAGE-INTEGRITY. Whatever follows it, FINGERPRINT aside, is not
        // covered by the HMAC and is passed over without being stored.
        g.attribute.push_back({typ, wert});
      }
    }
    bei += 4 + aufgerundet(laenge);
  }
  return g;
}

bool integritaet_pruefen(std::span<const std::uint8_t> bytes, const Gelesen& g,
                         std::span<const std::uint8_t> schluessel) {
  if (!g.integritaet_bei || schluessel.empty()) return false;
  std::size_t bei = *g.integritaet_bei;
  if (bei + 4 + HMAC_BYTES > bytes.size()) return false;
  std::vector<std::uint8_t> kopie(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bei));
  // Sets the length to what the sender had when it took the HMAC. In a message of 100 bytes with a
  // fingerprint, `bei` is 68 and the length becomes 72 instead of 80. The copy keeps the received
  // bytes unchanged.
  u16_schreiben(&kopie[2], static_cast<std::uint16_t>(bei - KOPF_BYTES + 4 + HMAC_BYTES));
  auto mac = hmac_sha1(schluessel, kopie);
  // In constant time: the answer must not tell how much of a guess was right.
  std::uint8_t unterschied = 0;
  for (std::size_t i = 0; i < HMAC_BYTES; ++i) unterschied |= mac[i] ^ bytes[bei + 4 + i];
  return unterschied == 0;
}

// With duplicates the first one counts. The pointer leads into `attribute` and holds only while
// that list is unchanged.
const AttributSicht* Gelesen::finden(std::uint16_t typ) const {
  for (const auto& a : attribute)
    if (a.typ == typ) return &a;
  return nullptr;
}

std::optional<asio::ip::udp::endpoint> Gelesen::adresse(std::uint16_t typ) const {
  const auto* a = finden(typ);
  if (!a) return std::nullopt;
  // Empty both when the attribute is missing and when its value is malformed; callers cannot tell
  // the two apart.
  return xor_adresse_lesen(a->wert, transaktion);
}

std::optional<std::uint32_t> Gelesen::u32(std::uint16_t typ) const {
  const auto* a = finden(typ);
  if (!a || a->wert.size() != 4) return std::nullopt;
  return u32_lesen(a->wert.data());
}

// Returns the bytes as they came, copied, without a check of length or encoding. An empty
// attribute gives an empty string, a missing one `nullopt`.
std::optional<std::string> Gelesen::text(std::uint16_t typ) const {
  const auto* a = finden(typ);
  if (!a) return std::nullopt;
  return std::string(a->wert.begin(), a->wert.end());
}

std::optional<std::pair<int, std::string>> Gelesen::fehlercode() const {
  const auto* a = finden(attribut::ERROR_CODE);
  if (!a || a->wert.size() < 4) return std::nullopt;
  // The hundreds digit and the rest are stored apart: 4 and 38 make 438. Classes outside 3 to 6 or
  // numbers above 99 count as no code at all.
  int klasse = a->wert[2] & 0x07;
  int nummer = a->wert[3];
  if (klasse < 3 || klasse > 6 || nummer > 99) return std::nullopt;
  return std::pair{klasse * 100 + nummer, std::string(a->wert.begin() + 4, a->wert.end())};
}

std::optional<std::uint16_t> Gelesen::unbekanntes_pflichtattribut() const {
  // RFC 8489 and RFC 8656 (MAPPED-ADDRESS, USERNAME, MESSAGE-INTEGRITY,
  // ERROR-CODE, UNKNOWN-ATTRIBUTES, CHANNEL-NUMBER, LIFETIME, XOR-PEER-ADDRESS,
  // DATA, REALM, NONCE, XOR-RELAYED-ADDRESS, REQUESTED-ADDRESS-FAMILY,
  // EVEN-PORT, REQUESTED-TRANSPORT, DONT-FRAGMENT, MESSAGE-INTEGRITY-SHA256,
  // PASSWORD-ALGORITHM, USERHASH, XOR-MAPPED-ADDRESS, RESERVATION-TOKEN).
  static constexpr std::uint16_t bekannt[] = {0x0001, 0x0006, 0x0008, 0x0009, 0x000A, 0x000C, 0x000D,
                                              0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017, 0x0018,
                                              0x0019, 0x001A, 0x001C, 0x001D, 0x001E, 0x0020, 0x0022};
  for (const auto& a : attribute) {
    // Types from 0x8000 up are optional by the standard, and a receiver may ignore them.
    if (a.typ >= 0x8000) continue;
    bool gefunden = false;
    for (auto b : bekannt) gefunden = gefunden || b == a.typ;
    if (!gefunden) return a.typ;
  }
  return std::nullopt;
}

std::array<std::uint8_t, 16> langzeitschluessel(std::string_view benutzer, std::string_view realm,
                                                std::string_view passwort) {
  std::string s;
  s.reserve(benutzer.size() + realm.size() + passwort.size() + 2);
  // Both ends must build the same string, separators included, to get the same key; the server's
  // realm thus goes in unchanged.
  s.append(benutzer).append(":").append(realm).append(":").append(passwort);
  std::array<std::uint8_t, 16> aus{};
  gnutls_hash_fast(GNUTLS_DIG_MD5, s.data(), s.size(), aus.data());
  return aus;
}

std::vector<std::uint8_t> xor_adresse(const asio::ip::udp::endpoint& adresse, const Transaktion& t) {
  // The mask is the magic number followed by the transaction id. IPv4 uses only its first four
  // bytes, so only IPv6 addresses depend on the id; the port is mixed with the upper half of the
  // magic number.
  std::array<std::uint8_t, 16> maske{};
  u32_schreiben(maske.data(), MAGIC);
  std::memcpy(maske.data() + 4, t.data(), t.size());
  const auto& a = adresse.address();
  std::vector<std::uint8_t> w(a.is_v4() ? 8 : 20, 0);
  w[1] = a.is_v4() ? 0x01 : 0x02;
  u16_schreiben(&w[2], static_cast<std::uint16_t>(adresse.port() ^ (MAGIC >> 16)));
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) w[4 + i] = b[i] ^ maske[i];
  } else {
    auto b = a.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) w[4 + i] = b[i] ^ maske[i];
  }
  return w;
}

std::optional<asio::ip::udp::endpoint> xor_adresse_lesen(std::span<const std::uint8_t> wert,
                                                         const Transaktion& t) {
  if (wert.size() < 4) return std::nullopt;
  std::array<std::uint8_t, 16> maske{};
  u32_schreiben(maske.data(), MAGIC);
  std::memcpy(maske.data() + 4, t.data(), t.size());
  auto port = static_cast<std::uint16_t>(u16_lesen(&wert[2]) ^ (MAGIC >> 16));
  // Family and size must agree, or the result is empty: 8 bytes for IPv4, 20 for IPv6. The first
  // byte is not looked at.
  if (wert[1] == 0x01 && wert.size() == 8) {
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = wert[4 + i] ^ maske[i];
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (wert[1] == 0x02 && wert.size() == 20) {
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = wert[4 + i] ^ maske[i];
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

// zlib's: every relayed datagram is checked, and a byte-wise table costs
// the receiving endpoint a tenth of its time.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // The leading `::` picks zlib's function rather than names from this namespace. `crc32_z` takes
  // the length as `size_t`, so it needs no narrowing.
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

}  // namespace fennik::plattform::turn
