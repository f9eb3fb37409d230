/*
 * Checks a STUN codec against fixed sample messages and against its own output. Raw bytes go
 * through lesen, which yields a message or an error, and the tests compare class, method,
 * transaction and attributes. The integrity check is a separate step that needs the raw bytes, the
 * parsed message and the key, so a message can parse well and still fail it.
 */
#include "plattform/turn/stun.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace fennik::plattform::turn {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Splits on whitespace, so each continued line of a sample has to begin with a space. Without it
// "86" and "fa" would join to 86fa, which the cast cuts to fa, and one byte would be lost.
Bytes hex(const std::string& text) {
  Bytes b;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) b.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return b;
}

// The span borrows the characters, so the string behind it must outlive the call that uses it.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The sample messages of RFC 5769 (short-term credentials: the key is the
// password itself). Their padding is spaces, which a reader ignores.
const Bytes ANFRAGE = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86"
    " fa 87 df ae 80 22 00 10 53 54 55 4e 20 74 65 73"
    " 74 20 63 6c 69 65 6e 74 00 24 00 04 6e 00 01 ff"
    " 80 29 00 08 93 2f f9 b1 51 26 3b 36 00 06 00 09"
    " 65 76 74 6a 3a 68 36 76 59 20 20 20 00 08 00 14"
    " 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49"
    " c1 b5 71 a2 80 28 00 04 e5 7a 3b cf");
const Bytes ANTWORT_V4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    " 00 20 00 08 00 01 a1 47 e1 12 a6 43"
    " 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    " 80 28 00 04 c0 7d 4c 96");
const std::string PASSWORT = "VOgYmcXo6WrTqBz/QlBxDz";
// The twelve bytes after the cookie in both samples.
const Transaktion TID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(Stun, Rfc5769Anfrage) {
  auto g = lesen(ANFRAGE);
  ASSERT_TRUE(g) << g.fehler().beschreibung();
  EXPECT_EQ(g->klasse, Klasse::Anfrage);
  EXPECT_EQ(g->methode, methode::BINDING);
  EXPECT_EQ(g->transaktion, TID);
  EXPECT_TRUE(g->fingerabdruck);
  EXPECT_EQ(g->text(attribut::USERNAME), "evtj:h6vY");
  EXPECT_EQ(g->text(attribut::SOFTWARE), "STUN test client");
  EXPECT_TRUE(integritaet_pruefen(ANFRAGE, *g, text_bytes(PASSWORT)));
  // The password differs in its last letter alone.
  EXPECT_FALSE(integritaet_pruefen(ANFRAGE, *g, text_bytes("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(Stun, Rfc5769AntwortV4) {
  auto g = lesen(ANTWORT_V4);
  ASSERT_TRUE(g) << g.fehler().beschreibung();
  EXPECT_EQ(g->klasse, Klasse::Erfolg);
  EXPECT_EQ(g->adresse(attribut::XOR_MAPPED_ADDRESS), udp::endpoint(make_address("192.0.2.1"), 32853));
  EXPECT_TRUE(integritaet_pruefen(ANTWORT_V4, *g, text_bytes(PASSWORT)));
}

TEST(Stun, Rfc5769AdresseV6) {
  udp::endpoint e(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
  // An IPv6 address is longer than the cookie, so the bytes after the first four are XORed with
  // the transaction. That is why writing and reading both take TID.
  auto w = xor_adresse(e, TID);
  EXPECT_EQ(w, hex("00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"));
  EXPECT_EQ(xor_adresse_lesen(w, TID), e);
}

// What we write, we read back; integrity and fingerprint hold, the wrong key fails.
TEST(Stun, KodiertUndGelesen) {
  Nachricht n;
  n.klasse = Klasse::Fehler;
  n.methode = methode::ALLOCATE;
  n.transaktion = TID;
  // Hundreds and remainder stand in separate bytes: 4 and 1 make 401. With ten bytes the value
  // also needs padding.
  const std::uint8_t fehler[] = {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h'};
  n.anhaengen(attribut::ERROR_CODE, fehler);
  n.anhaengen(attribut::REALM, "fennik.test");
  n.anhaengen_u32(attribut::LIFETIME, 600);
  n.anhaengen_adresse(attribut::XOR_RELAYED_ADDRESS, udp::endpoint(make_address("::1"), 5));
  auto schluessel = langzeitschluessel("nutzer", "fennik.test", "geheim");
  auto b = kodieren(n, schluessel, true);

  auto g = lesen(b);
  ASSERT_TRUE(g) << g.fehler().beschreibung();
  EXPECT_EQ(g->klasse, Klasse::Fehler);
  EXPECT_EQ(g->methode, methode::ALLOCATE);
  EXPECT_EQ(g->fehlercode(), (std::pair<int, std::string>{401, "Unauth"}));
  EXPECT_EQ(g->text(attribut::REALM), "fennik.test");
  EXPECT_EQ(g->u32(attribut::LIFETIME), 600u);
  EXPECT_EQ(g->adresse(attribut::XOR_RELAYED_ADDRESS), udp::endpoint(make_address("::1"), 5));
  EXPECT_TRUE(g->fingerabdruck);
  EXPECT_TRUE(integritaet_pruefen(b, *g, schluessel));
  EXPECT_FALSE(integritaet_pruefen(b, *g, langzeitschluessel("nutzer", "fennik.test", "falsch")));
}

TEST(Stun, SendHinweisTraegtDieDaten) {
  Bytes ziel;
  // Five bytes are no multiple of four, so the comparison below also shows that padding does not
  // end up in the value.
  const Bytes nutzlast = {1, 2, 3, 4, 5};
  udp::endpoint an(make_address("203.0.113.9"), 40000);
  send_hinweis_schreiben(an, nutzlast, TID, ziel);
  auto g = lesen(ziel);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->klasse, Klasse::Hinweis);
  EXPECT_EQ(g->methode, methode::SEND);
  EXPECT_EQ(g->adresse(attribut::XOR_PEER_ADDRESS), an);
  const auto* d = g->finden(attribut::DATA);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->wert.begin(), d->wert.end()), nutzlast);
}

// Broken frames are refused as a whole; QUIC packets are no STUN.
TEST(Stun, KaputteNachrichtenAbgelehnt) {
  auto kaputt = [](auto aendern) {
    Bytes b = ANTWORT_V4;
    aendern(b);
    return b;
  };
  // Each case spoils one thing in a good answer of 80 bytes. 19 bytes are one short of a header,
  // the length grows from 60 to 64 with 60 bytes present, and the attribute claims 64 bytes where
  // 56 remain. Flipping a bit in byte 30 changes only the software text, which the fingerprint has
  // to notice.
  const std::vector<std::pair<const char*, Bytes>> faelle = {
      {"zu kurz", Bytes(ANTWORT_V4.begin(), ANTWORT_V4.begin() + 19)},
      {"falscher Cookie", kaputt([](Bytes& b) { b[4] ^= 1; })},
      {"oberste Bits gesetzt", kaputt([](Bytes& b) { b[0] |= 0x40; })},
      {"Länge passt nicht", kaputt([](Bytes& b) { b[3] += 4; })},
      {"Attribut zu lang", kaputt([](Bytes& b) { b[23] = 0x40; })},
      {"Fingerabdruck falsch", kaputt([](Bytes& b) { b[30] ^= 1; })},
      {"QUIC-Langkopf", hex("c0 00 00 00 01 08 01 02 03 04 05 06 07 08 00 00 00 00 00 00")},
  };
  for (const auto& [name, b] : faelle) EXPECT_FALSE(lesen(b)) << name;
  // Takes the last case, so the QUIC packet has to stay at the end of the list.
  EXPECT_FALSE(sieht_aus_wie_stun(faelle.back().second));
}

TEST(Stun, Crc32) {
  // The customary check value of this CRC for the digits 1 to 9.
  EXPECT_EQ(crc32(text_bytes("123456789")), 0xCBF43926u);
}

}  // namespace
}  // namespace fennik::plattform::turn
