/*
 * Checks the byte form of signed address records and of the queries for them, by encoding,
 * altering bytes and reading back. A record goes from adresseintrag_signieren through
 * adresseintrag_kodieren to adresseintrag_lesen, with ZEIT as a fixed time so that no result
 * depends on the clock. The rejection cases each change a fresh copy of one valid record; where
 * the content and not the signature is to be refused, neu_signieren must run after the last
 * change. Freshness is judged on signed records that were never turned into bytes.
 */
#include "plattform/quic/adresseintrag.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fennik::plattform::quic {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t ZEIT = 1'750'000'000'123;

// The IPv4 address comes first and there are four in all. The rejection cases rely on both when
// they patch bytes of the first entry or set the count to 3 or 5. Port 65535 covers the top of the
// range.
std::vector<udp::endpoint> beispiel_adressen() {
  return {{make_address("127.0.0.1"), 4433},
          {make_address("::1"), 4433},
          {make_address("192.168.1.20"), 4433},
          {make_address("2001:db8::7"), 65535}};
}

// Signs the bytes before the signature again, so that a change to them is a
// validly signed record whose content must be refused on its own.
void neu_signieren(Bytes& b, const Identitaet& id) {
  // Everything except the last 64 bytes is signed, so b must hold at least 64; with fewer, the
  // unsigned subtraction would wrap to a huge length.
  auto sig = id.signieren(std::span(b).first(b.size() - 64));
  std::copy(sig.begin(), sig.end(), b.end() - 64);
}

TEST(Adresseintrag, HinUndZurueck) {
  auto id = Identitaet::neu();
  auto ll = asio::ip::make_address_v6("fe80::1");
  // A non-zero scope makes its loss visible: equality of IPv6 addresses includes the scope id, so
  // the expected list has to swap in the same address with scope 0.
  ll.scope_id(3);
  auto adressen = beispiel_adressen();
  adressen.emplace_back(ll, 9);

  auto gelesen = adresseintrag_lesen(adresseintrag_kodieren(adresseintrag_signieren(id, adressen, ZEIT)));
  ASSERT_TRUE(gelesen) << gelesen.fehler().beschreibung();
  EXPECT_EQ(gelesen->id, id.oeffentlich());
  EXPECT_EQ(gelesen->zeit_ms, ZEIT);
  // The scope id means nothing elsewhere and is not carried.
  adressen.back().address(asio::ip::make_address_v6("fe80::1"));
  EXPECT_EQ(gelesen->adressen, adressen);
}

TEST(Adresseintrag, HoechstensSechzehnAdressenUndDieGroesstePasst) {
  auto id = Identitaet::neu();
  std::vector<udp::endpoint> viele;
  // The decimal text is read as a hexadecimal group, so 10 becomes 0x10. The twenty addresses are
  // still distinct, and the comparison below shows that the first sixteen are kept in order.
  for (int i = 1; i <= 20; ++i) viele.emplace_back(asio::ip::make_address_v6("2001:db8::" + std::to_string(i)), 1000);
  auto bytes = adresseintrag_kodieren(adresseintrag_signieren(id, viele, ZEIT));
  EXPECT_EQ(bytes.size(), MAX_EINTRAG_BYTES);
  auto gelesen = adresseintrag_lesen(bytes);
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(gelesen->adressen, std::vector(viele.begin(), viele.begin() + MAX_ADRESSEN));
}

TEST(Adresseintrag, FalscheOderKaputteEintraegeWerdenAbgelehnt) {
  auto id = Identitaet::neu();
  auto fremd = Identitaet::neu();
  const Bytes echt = adresseintrag_kodieren(adresseintrag_signieren(id, beispiel_adressen(), ZEIT));
  // Offsets in the byte form.
  constexpr std::size_t ID = 5, ZEITFELD = 37, ANZAHL = 45, ERSTE = 46;

  struct Fall {
    const char* name;
    std::function<void(Bytes&)> aendern;
  };
  // In the first entry, byte 46 is the address family, 47 to 50 are the IPv4 address, and 51 and
  // 52 the port.
  const Fall faelle[] = {
      {"Signatur verfälscht", [](Bytes& b) { b.back() ^= 1; }},
      {"fremder Schlüssel eingesetzt",
       [&](Bytes& b) { std::copy(fremd.oeffentlich().begin(), fremd.oeffentlich().end(), b.begin() + ID); }},
      {"von fremdem Schlüssel signiert", [&](Bytes& b) { neu_signieren(b, fremd); }},
      {"Adresse geändert", [](Bytes& b) { b[ERSTE + 1] ^= 1; }},
      {"Zeit geändert", [](Bytes& b) { b[ZEITFELD + 7] ^= 1; }},
      {"Kennung falsch", [](Bytes& b) { b[0] = 'X'; }},
      {"Version unbekannt", [&](Bytes& b) { b[4] = 2; neu_signieren(b, id); }},
      {"ein Byte zu viel", [](Bytes& b) { b.push_back(0); }},
      {"ein Byte zu wenig", [](Bytes& b) { b.pop_back(); }},
      {"leer", [](Bytes& b) { b.clear(); }},
      {"Müll", [](Bytes& b) {
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
       }},
      // Validly signed, but not what a record may hold.
      {"null Adressen", [&](Bytes& b) {
         // The address bytes go as well, so that count and length agree: 46 bytes of content and
         // 64 of signature are left. Signing has to follow the erase, since it covers the
         // shortened content.
         b[ANZAHL] = 0;
         b.erase(b.begin() + ERSTE, b.end() - 64);
         neu_signieren(b, id);
       }},
      {"Anzahl größer als der Inhalt", [&](Bytes& b) { b[ANZAHL] = 5; neu_signieren(b, id); }},
      {"Anzahl kleiner als der Inhalt", [&](Bytes& b) { b[ANZAHL] = 3; neu_signieren(b, id); }},
      {"Anzahl über sechzehn", [&](Bytes& b) { b[ANZAHL] = 17; neu_signieren(b, id); }},
      {"unbekannte Adressfamilie", [&](Bytes& b) { b[ERSTE] = 5; neu_signieren(b, id); }},
      {"Port null", [&](Bytes& b) { b[ERSTE + 5] = 0; b[ERSTE + 6] = 0; neu_signieren(b, id); }},
      {"Adresse 0.0.0.0", [&](Bytes& b) { std::fill_n(b.begin() + ERSTE + 1, 4, 0); neu_signieren(b, id); }},
      {"Multicast-Adresse", [&](Bytes& b) { b[ERSTE + 1] = 239; neu_signieren(b, id); }},
  };
  for (const auto& fall : faelle) {
    Bytes b = echt;
    fall.aendern(b);
    EXPECT_FALSE(adresseintrag_lesen(b)) << fall.name;
  }
  // Every cut-off prefix, signature re-made or not.
  for (std::size_t n = 0; n < echt.size(); ++n) {
    EXPECT_FALSE(adresseintrag_lesen(std::span(echt).first(n))) << "gekürzt auf " << n;
  }
  // The unchanged record must still be readable, or the refusals above would prove nothing.
  EXPECT_TRUE(adresseintrag_lesen(echt));
}

TEST(Adresseintrag, AlteUndZukuenftigeEintraegeSindNichtFrisch) {
  auto id = Identitaet::neu();
  const std::int64_t rand = EINTRAG_MAX_ALTER.count();
  struct Fall {
    std::int64_t zeit;
    bool frisch;
  };
  // The limit is inclusive on both sides: exactly rand away is fresh, one millisecond more is not.
  // For INT64_MIN the plain difference ZEIT - zeit does not fit in 64 bits, so the extremes also
  // exercise overflow.
  const Fall faelle[] = {
      {ZEIT, true},
      {ZEIT - rand, true},
      {ZEIT - rand - 1, false},
      {ZEIT + rand, true},
      {ZEIT + rand + 1, false},
      {INT64_MIN, false},
      {INT64_MAX, false},
  };
  for (const auto& fall : faelle) {
    auto e = adresseintrag_signieren(id, beispiel_adressen(), fall.zeit);
    EXPECT_EQ(adresseintrag_frisch(e, ZEIT), fall.frisch) << fall.zeit;
  }
}

TEST(Adresseintrag, AnfrageHinUndZurueckUndNurGenauSo) {
  auto k = Identitaet::neu().oeffentlich();
  auto anfrage = anfrage_kodieren(k);
  EXPECT_EQ(anfrage_lesen(anfrage), k);
  auto laenger = anfrage;
  laenger.push_back(0);
  auto falsch = anfrage;
  falsch[3] = 'A';
  // One byte more, one byte less, a changed fourth byte and no bytes at all: length and content
  // both count.
  for (const auto& b : {laenger, std::vector(anfrage.begin(), anfrage.end() - 1), falsch, Bytes{}}) {
    EXPECT_FALSE(anfrage_lesen(b));
  }
  // A record is no query, and a query no record.
  auto id = Identitaet::neu();
  auto eintrag = adresseintrag_kodieren(adresseintrag_signieren(id, beispiel_adressen(), ZEIT));
  EXPECT_FALSE(anfrage_lesen(eintrag));
  EXPECT_EQ(adresseintrag_id_vorab(eintrag), id.oeffentlich());
  EXPECT_FALSE(adresseintrag_id_vorab(anfrage));
}

}  // namespace
}  // namespace fennik::plattform::quic
