#include "proto/rahmen.h"

#include <array>
#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>

#include "../spitze.h"
#include "paar.h"

namespace fennik::netz::test {
namespace {

using proto::Nachricht;
using proto::NACHRICHT_MAX;

class Rahmen : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    neues_paar();
  }
  void TearDown() override { paar_schliessen(); }
  void neues_paar() {
    auto p = laufzeit.blockierend_ausfuehren(paar_bilden());
    ASSERT_TRUE(p) << p.fehler().beschreibung();
    paar.emplace(std::move(*p));
  }
  void paar_schliessen() {
    if (!paar) return;
    laufzeit.blockierend_ausfuehren(paar->a.schliessen());
    laufzeit.blockierend_ausfuehren(paar->b.schliessen());
    paar.reset();
  }
  template <class T>
  T ausfuehren(asio::awaitable<T> a) {
    return laufzeit.blockierend_ausfuehren(std::move(a));
  }
  // Raw bytes from a to b, then the sending side finished when asked.
  void roh(std::string_view bytes, bool beenden) {
    auto& s = paar->strom_a.senden;
    auto r = ausfuehren(s.alles_schreiben({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    ASSERT_TRUE(r);
    if (beenden) {
      ASSERT_TRUE(s.beenden());
    }
  }
  asio::awaitable<std::tuple<Ergebnis<>, Ergebnis<Nachricht>>> schreiben_und_lesen(Nachricht n) {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (als_optional(proto::nachricht_schreiben(paar->strom_a.senden, n)) &&
                            als_optional(proto::nachricht_lesen(paar->strom_b.empfangen)));
    co_return std::tuple<Ergebnis<>, Ergebnis<Nachricht>>{std::move(*a), std::move(*b)};
  }
  // `&&` needs default-constructible results.
  template <class T>
  static asio::awaitable<std::optional<T>> als_optional(asio::awaitable<T> a) {
    co_return co_await std::move(a);
  }
  Ergebnis<Nachricht> lesen() { return ausfuehren(proto::nachricht_lesen(paar->strom_b.empfangen)); }

  plattform::laufzeit::Laufzeit laufzeit{3, 1};
  std::optional<Paar> paar;
};

std::string kopf(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST_F(Rahmen, ZweiNachrichtenUndRoheBytesDanach) {
  ASSERT_TRUE(ausfuehren(proto::nachricht_schreiben(paar->strom_a.senden, Nachricht::Annahme{true})));
  ASSERT_TRUE(ausfuehren(proto::nachricht_schreiben(paar->strom_a.senden, Nachricht::Datei{3, 0})));
  roh("abc", true);
  auto n1 = lesen();
  ASSERT_TRUE(n1) << n1.fehler().beschreibung();
  EXPECT_EQ(*n1, Nachricht(Nachricht::Annahme{true}));
  auto n2 = lesen();
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, Nachricht(Nachricht::Datei{3, 0}));
  std::array<std::uint8_t, 3> roh_gelesen{};
  ASSERT_TRUE(ausfuehren(paar->strom_b.empfangen.genau_lesen(roh_gelesen)));
  EXPECT_EQ(std::string(roh_gelesen.begin(), roh_gelesen.end()), "abc");
  // The peer finished right after: the next frame meets the end of the stream.
  auto ende = lesen();
  ASSERT_FALSE(ende);
  EXPECT_TRUE(ende.fehler().hat_ioart(IoArt::Dateiende));
}

TEST_F(Rahmen, KopfIstGrossEndian) {
  // {"t":"willkommen","name":"…"} with a name that makes the body 300 bytes.
  const std::string rest = R"({"t":"willkommen","name":"")";
  const std::string name(300 - rest.size() - 1, 'n');
  ASSERT_TRUE(ausfuehren(proto::nachricht_schreiben(paar->strom_a.senden, Nachricht::Willkommen{name})));
  std::array<std::uint8_t, 4> k{};
  ASSERT_TRUE(ausfuehren(paar->strom_b.empfangen.genau_lesen(k)));
  EXPECT_EQ(k, (std::array<std::uint8_t, 4>{0x00, 0x00, 0x01, 0x2C}));
}

TEST_F(Rahmen, Lesefehler) {
  struct Fall {
    const char* name;
    std::string bytes;
    const char* text;  // the error text, or none for an end of stream
  };
  const Fall faelle[] = {
      {"Ende im Kopf", std::string("\0\0", 2), nullptr},
      {"Ende im Koerper", kopf(20) + "{\"t\":", nullptr},
      {"Laenge null", kopf(0), "Nachricht unlesbar"},
      {"x nach dem Wert", kopf(15) + "{\"t\":\"fertig\"}x", "Nachricht unlesbar"},
      {"zu gross", kopf(NACHRICHT_MAX + 1), "Nachricht zu groß"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    paar_schliessen();
    neues_paar();
    // Only the bytes above are sent; the stream stays open unless the case
    // needs its end, so a too-large header must be refused without waiting.
    roh(f.bytes, f.text == nullptr);
    auto r = lesen();
    ASSERT_FALSE(r);
    if (f.text) {
      EXPECT_EQ(r.fehler().text(), f.text);
    } else {
      EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Dateiende)) << r.fehler().beschreibung();
    }
  }
}

TEST_F(Rahmen, CrLfNachDemWertIstErlaubt) {
  roh(kopf(16) + "{\"t\":\"fertig\"}\r\n", false);
  auto r = lesen();
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_TRUE(r->ist<Nachricht::Fertig>());
}

TEST_F(Rahmen, GroessteNachrichtUndEinByteMehr) {
  // A willkommen whose body is exactly NACHRICHT_MAX bytes.
  const std::string huelle = R"({"t":"willkommen","name":""})";
  Nachricht::Willkommen w{std::string(NACHRICHT_MAX - huelle.size(), 'a')};
  // Written and read at once: the stream's flow control may hold the writer
  // until the reader takes bytes.
  auto [geschrieben, r] = ausfuehren(schreiben_und_lesen(w));
  ASSERT_TRUE(geschrieben) << geschrieben.fehler().beschreibung();
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_EQ(r->als<Nachricht::Willkommen>()->name.size(), w.name.size());

  w.name.push_back('a');
  auto zu_gross = ausfuehren(proto::nachricht_schreiben(paar->strom_a.senden, w));
  ASSERT_FALSE(zu_gross);
  EXPECT_EQ(zu_gross.fehler().text(), "Nachricht zu groß");
  // Nothing reached the stream: the next frame is the one written after.
  ASSERT_TRUE(ausfuehren(proto::nachricht_schreiben(paar->strom_a.senden, Nachricht::Fertig{})));
  auto danach = lesen();
  ASSERT_TRUE(danach);
  EXPECT_TRUE(danach->ist<Nachricht::Fertig>());
}

// The body's buffer grows with what arrives: a header announcing the largest
// frame, followed by a few bytes and the end, costs next to nothing.
TEST_F(Rahmen, AngekuendigteLaengeAlleinKostetNichts) {
  fennik::test::spitze_zuruecksetzen();
  const std::uint64_t vorher = fennik::test::spitze_bytes();
  roh(kopf(NACHRICHT_MAX) + "{\"t\":\"willkommen\",\"name\":\"", true);
  auto r = lesen();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Dateiende)) << r.fehler().beschreibung();
  // Reserved up front, it would be 64 MiB.
  EXPECT_LT(fennik::test::spitze_bytes(), vorher + (8u << 20));
}

TEST_F(Rahmen, ZurueckgesetzterStromBehaeltSeineArt) {
  paar->strom_a.senden.zuruecksetzen();
  auto r = lesen();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Zurueckgesetzt)) << r.fehler().beschreibung();
}

}  // namespace
}  // namespace fennik::netz::test
