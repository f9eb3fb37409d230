/*
 * Turns signed address records and look-up queries into bytes and back, and judges whether a
 * record is recent. Signing and encoding build the signed part with one helper, so the bytes that
 * are signed and the bytes that are sent cannot drift apart. Reading walks the same layout with a
 * moving offset and returns a record only after its signature holds over the bytes as received. No
 * state is kept between calls.
 */
#include "plattform/quic/adresseintrag.h"

#include <algorithm>
#include <cstring>

namespace fennik::plattform::quic {

namespace {

constexpr std::uint8_t KENNUNG[5] = {'F', 'N', 'K', 'A', 1};
// Everything before the first address: 5 + 32 + 8 + 1 = 46 bytes, the count included.
constexpr std::size_t KOPF = sizeof KENNUNG + 32 + 8 + 1;

Fehler ungueltig() { return Fehler::text("Adresseintrag ungültig"); }

void anhaengen(std::vector<std::uint8_t>& aus, const std::uint8_t* p, std::size_t n) {
  aus.insert(aus.end(), p, p + n);
}

// Everything the signature covers.
std::vector<std::uint8_t> signierter_teil(const Adresseintrag& e) {
  std::vector<std::uint8_t> aus;
  // Leaves room for the signature too (46 + 16 * 19 + 64 = 414 bytes), so adresseintrag_kodieren
  // can append it without reallocating.
  aus.reserve(MAX_EINTRAG_BYTES);
  anhaengen(aus, KENNUNG, sizeof KENNUNG);
  anhaengen(aus, e.id.data(), e.id.size());
  auto zeit = static_cast<std::uint64_t>(e.zeit_ms);
  for (int i = 7; i >= 0; --i) aus.push_back(static_cast<std::uint8_t>(zeit >> (8 * i)));
  aus.push_back(static_cast<std::uint8_t>(e.adressen.size()));
  for (const auto& a : e.adressen) {
    if (a.address().is_v4()) {
      aus.push_back(4);
      auto b = a.address().to_v4().to_bytes();
      anhaengen(aus, b.data(), b.size());
    } else {
      aus.push_back(6);
      auto b = a.address().to_v6().to_bytes();
      anhaengen(aus, b.data(), b.size());
    }
    aus.push_back(static_cast<std::uint8_t>(a.port() >> 8));
    aus.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
  }
  return aus;
}

// Addresses a peer could never be dialled at.
bool brauchbar(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
  // IPv4 has its own family byte; the mapped form would be a second spelling of the same address.
  return !a.to_v6().is_v4_mapped();
}

}  // namespace

Adresseintrag adresseintrag_signieren(const Identitaet& identitaet,
                                      std::vector<asio::ip::udp::endpoint> adressen,
                                      std::int64_t zeit_ms) {
  Adresseintrag e;
  e.id = identitaet.oeffentlich();
  e.zeit_ms = zeit_ms;
  // Cut before signing, because the count and the addresses are part of what is signed.
  if (adressen.size() > MAX_ADRESSEN) adressen.resize(MAX_ADRESSEN);
  for (auto& a : adressen) {
    if (a.address().is_v6()) {
      auto v6 = a.address().to_v6();
      v6.scope_id(0);
      a.address(v6);
    }
  }
  e.adressen = std::move(adressen);
  // Comes last: a later change to id, time or addresses would make the signature fail.
  e.signatur = identitaet.signieren(signierter_teil(e));
  return e;
}

std::vector<std::uint8_t> adresseintrag_kodieren(const Adresseintrag& eintrag) {
  auto aus = signierter_teil(eintrag);
  anhaengen(aus, eintrag.signatur.data(), eintrag.signatur.size());
  return aus;
}

Ergebnis<Adresseintrag> adresseintrag_lesen(std::span<const std::uint8_t> bytes) {
  // At least 46 + 64 = 110 bytes, so the fixed fields and the signature can be read below without
  // further length checks.
  if (bytes.size() < KOPF + 64 || bytes.size() > MAX_EINTRAG_BYTES) return ungueltig();
  if (std::memcmp(bytes.data(), KENNUNG, sizeof KENNUNG) != 0) return ungueltig();
  Adresseintrag e;
  std::size_t pos = sizeof KENNUNG;
  std::memcpy(e.id.data(), bytes.data() + pos, e.id.size());
  pos += e.id.size();
  std::uint64_t zeit = 0;
  for (int i = 0; i < 8; ++i) zeit = zeit << 8 | bytes[pos++];
  e.zeit_ms = static_cast<std::int64_t>(zeit);
  std::size_t anzahl = bytes[pos++];
  if (anzahl == 0 || anzahl > MAX_ADRESSEN) return ungueltig();

  const std::size_t ende = bytes.size() - 64;  // where the signature starts
  for (std::size_t i = 0; i < anzahl; ++i) {
    if (pos >= ende) return ungueltig();
    std::uint8_t familie = bytes[pos++];
    std::size_t laenge = familie == 4 ? 4 : familie == 6 ? 16 : 0;
    // `pos` is at most `ende` here, so the unsigned difference cannot wrap. Family 6, for example,
    // needs 18 bytes left: 16 of address and 2 of port.
    if (laenge == 0 || ende - pos < laenge + 2) return ungueltig();
    asio::ip::address adresse;
    if (familie == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), bytes.data() + pos, b.size());
      adresse = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), bytes.data() + pos, b.size());
      adresse = asio::ip::address_v6(b);
    }
    pos += laenge;
    auto port = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
    pos += 2;
    if (port == 0 || !brauchbar(adresse)) return ungueltig();
    e.adressen.emplace_back(adresse, port);
  }
  // Bytes between the last address and the signature make the record invalid.
  if (pos != ende) return ungueltig();
  std::memcpy(e.signatur.data(), bytes.data() + ende, e.signatur.size());
  if (!signatur_pruefen(e.id, bytes.first(ende), e.signatur)) return ungueltig();
  return e;
}

// Needs just the first 46 bytes and the marker, so it can return an id for bytes that
// adresseintrag_lesen rejects.
std::optional<Schluessel> adresseintrag_id_vorab(std::span<const std::uint8_t> bytes) {
  Schluessel id;
  if (bytes.size() < KOPF || std::memcmp(bytes.data(), KENNUNG, sizeof KENNUNG) != 0) return std::nullopt;
  std::memcpy(id.data(), bytes.data() + sizeof KENNUNG, id.size());
  return id;
}

bool adresseintrag_frisch(const Adresseintrag& eintrag, std::int64_t jetzt) {
  // Only `jetzt` (a real clock) enters the arithmetic: a record's time comes
  // from outside and may be anything.
  const std::int64_t rand = EINTRAG_MAX_ALTER.count();
  // Both ends count as fresh: with a margin of 300000 ms and `jetzt` at 1000000, times from 700000
  // to 1300000 pass.
  return eintrag.zeit_ms >= jetzt - rand && eintrag.zeit_ms <= jetzt + rand;
}

namespace {
constexpr std::uint8_t ANFRAGE_KENNUNG[5] = {'F', 'N', 'K', 'Q', 1};
}

std::vector<std::uint8_t> anfrage_kodieren(const Schluessel& gesucht) {
  std::vector<std::uint8_t> aus(sizeof ANFRAGE_KENNUNG + gesucht.size());
  std::memcpy(aus.data(), ANFRAGE_KENNUNG, sizeof ANFRAGE_KENNUNG);
  std::memcpy(aus.data() + sizeof ANFRAGE_KENNUNG, gesucht.data(), gesucht.size());
  return aus;
}

std::optional<Schluessel> anfrage_lesen(std::span<const std::uint8_t> bytes) {
  Schluessel k;
  // The exact length, 37 bytes, is checked first so that the comparison and the copy stay inside
  // `bytes`.
  if (bytes.size() != sizeof ANFRAGE_KENNUNG + k.size()) return std::nullopt;
  if (std::memcmp(bytes.data(), ANFRAGE_KENNUNG, sizeof ANFRAGE_KENNUNG) != 0) return std::nullopt;
  std::memcpy(k.data(), bytes.data() + sizeof ANFRAGE_KENNUNG, k.size());
  return k;
}

std::int64_t jetzt_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace fennik::plattform::quic
