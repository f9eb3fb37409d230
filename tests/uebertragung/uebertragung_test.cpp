/*
 * Sends files between two endpoints in one process over loopback and compares what arrives with
 * what was served. The fixture connects the endpoints in SetUp; a test then either runs a real
 * sender against a receiver through uebertragen, or scripts the server's answer through
 * antwort_empfangen. Both open a new stream through strom, so one connection serves several
 * transfers in a test. Results come back as values in Ausgang or Ergebnis, and the partial file on
 * disk is checked beside them.
 */
#include "uebertragung/uebertragung.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/pool.h"
#include "proto/rahmen.h"

namespace fennik::uebertragung {
namespace {

namespace fs = std::filesystem;
using plattform::blake3::hash_berechnen;
using plattform::quic::Strom;
using proto::Nachricht;

// Repeatable content from a linear generator modulo 2^32 that gives the top byte of each state.
// With saat 1 the first state is 1015568748, whose top byte is 60. A shorter result with the same
// saat is a prefix of a longer one.
std::string muster(std::size_t n, unsigned saat = 1) {
  std::string d(n, '\0');
  std::uint32_t x = saat;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return d;
}

// Replaces old content and makes no folders; a failed open goes unreported. The stream is closed
// at the end of the statement, so the content is in the file before a transfer starts.
void schreiben(const fs::path& p, std::string_view inhalt) {
  std::ofstream(p, std::ios::binary).write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
}

// A missing file reads as an empty string, so tests that care about the difference ask fs::exists
// as well.
std::string lesen(const fs::path& p) {
  std::ifstream ein(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(ein), {}};
}

// Gives the result an empty default state, whatever T itself offers. uebertragen_co unwraps both
// results once both tasks have ended.
template <class T>
asio::awaitable<std::optional<T>> als_optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Both results start as errors, so a side that did not run cannot pass for a success. The sender
// fills the list of pieces and the receiver the byte count; they are to be read after both have
// ended.
struct Ausgang {
  Ergebnis<> gesendet = Fehler::text("nicht gelaufen");
  Ergebnis<> empfangen = Fehler::text("nicht gelaufen");
  std::vector<std::uint64_t> stuecke_gesendet;
  std::uint64_t bytes_empfangen = 0;
};

class Uebertragung : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    // Process id and test name keep test processes running at the same time apart; leftovers under
    // the same name are removed first.
    ordner = fs::temp_directory_path() / ("fennik-uebertragung-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(ordner);
    fs::create_directories(ordner);
    quelle = ordner / "quelle.bin";
    // The folder "ziel" is not created here. The receiver has to make it, so its absence proves
    // that nothing was written.
    teil = ordner / "ziel" / "quelle.bin.fennik-teil";
    auto ok = laufzeit.blockierend_ausfuehren(verbinden());
    ASSERT_TRUE(ok) << ok.fehler().beschreibung();
  }
  void TearDown() override {
    // Also runs when SetUp failed, and then the endpoints may be empty. Closing needs the runtime,
    // which is still running here.
    if (a) laufzeit.blockierend_ausfuehren(a->schliessen());
    if (b) laufzeit.blockierend_ausfuehren(b->schliessen());
    fs::remove_all(ordner);
  }

  asio::awaitable<Ergebnis<>> verbinden() {
    const std::vector<std::string_view> alpn{netz::ALPN_CODE};
    auto ea = co_await netz::endpunkt_binden(std::nullopt, alpn);
    if (!ea) co_return std::move(ea).fehler();
    auto eb = co_await netz::endpunkt_binden(std::nullopt, alpn);
    if (!eb) co_return std::move(eb).fehler();
    // Stored once both are bound, so after a failed bind TearDown finds two empty optionals.
    a = std::move(*ea);
    b = std::move(*eb);
    std::vector<asio::ip::udp::endpoint> hinweis{{asio::ip::address_v4::loopback(), b->port()}};
    auto v = co_await a->verbinden(b->id(), hinweis, netz::ALPN_CODE);
    if (!v) co_return std::move(v).fehler();
    auto ein = co_await b->annehmen();
    if (!ein) co_return Fehler::text("keine Verbindung");
    auto w = co_await ein->annehmen();
    if (!w) co_return std::move(w).fehler();
    von_a = std::move(*v);
    von_b = std::move(*w);
    co_return Ergebnis<>{};
  }

  // A stream from the requester (a) to the server (b), the request read.
  asio::awaitable<Ergebnis<std::pair<Strom, Strom>>> strom(std::uint64_t ab) {
    auto s = co_await von_a.strom_oeffnen();
    if (!s) co_return std::move(s).fehler();
    const Nachricht anfrage = Nachricht::HoleNr{0, ab};
    if (auto r = co_await proto::nachricht_schreiben(s->senden, anfrage); !r) co_return std::move(r).fehler();
    // In QUIC the other side learns of a stream when something arrives on it. The request must
    // therefore be written before this wait, or it would not end.
    auto t = co_await von_b.strom_annehmen();
    if (!t) co_return std::move(t).fehler();
    // Takes the request off the stream without comparing it; uebertragen_co hands the start offset
    // to the sender itself.
    auto n = co_await proto::nachricht_lesen(t->empfangen);
    if (!n) co_return std::move(n).fehler();
    co_return std::pair<Strom, Strom>{std::move(*s), std::move(*t)};
  }

  // b serves `quelle` from `ab`, a receives into `teil`; both at once, each
  // a task of its own. `beim_stueck` runs on the sending side after each
  // piece; it may block: the receive goes on meanwhile.
  Ausgang uebertragen(std::uint64_t ab, std::function<void(std::size_t)> beim_stueck = {}) {
    return laufzeit.blockierend_ausfuehren(uebertragen_co(ab, std::move(beim_stueck)));
  }
  asio::awaitable<Ausgang> uebertragen_co(std::uint64_t ab, std::function<void(std::size_t)> beim_stueck) {
    using namespace asio::experimental::awaitable_operators;
    Ausgang aus;
    auto paar = co_await strom(ab);
    if (!paar) {
      // Without a stream neither side can run, so both report the same error.
      aus.gesendet = aus.empfangen = paar.fehler();
      co_return aus;
    }
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that lives until both sides are done. The same holds for empfangen.
    auto senden = [&]() -> asio::awaitable<Ergebnis<>> {
      auto datei = Datei::lesen_oeffnen(quelle.parent_path(), quelle.filename());
      if (!datei) co_return std::move(datei).fehler();
      Stueckmelder melder = [&](std::uint64_t n) {
        aus.stuecke_gesendet.push_back(n);
        // The number passed on counts from 1 and includes the piece just reported.
        if (beim_stueck) beim_stueck(aus.stuecke_gesendet.size());
      };
      auto r = co_await datei_senden(paar->second.senden, *datei, ab, melder);
      if (r) {
        (void)paar->second.senden.beenden();
      } else {
        // A reset makes the receiver see a broken stream instead of a regular end.
        paar->second.senden.zuruecksetzen();
      }
      co_return r;
    };
    auto empfangen = [&]() -> asio::awaitable<Ergebnis<>> {
      Stueckmelder melder = [&](std::uint64_t n) { aus.bytes_empfangen += n; };
      const fs::path wurzel = teil.parent_path();
      const fs::path name = teil.filename();
      // Two ways to receive: datei_empfangen does it all in one call, while datei_holen leaves a
      // remainder that is run on the pool afterwards. Tests switch between them with vorab.
      if (!vorab) co_return co_await datei_empfangen(paar->first.empfangen, wurzel, name, melder, erwartung);
      // The resume point asked for is hashed while the answer travels.
      Teilpflege pflege;
      // Must be the offset named in the request, since the answer continues from there.
      pflege.ab = ab;
      auto geholt = co_await datei_holen(paar->first.empfangen, wurzel, name, pflege, melder);
      if (!geholt) co_return std::move(geholt).fehler();
      auto rest = [&] { return geholt->ausfuehren(); };
      co_return co_await plattform::laufzeit::auf_pool(rest);
    };
    // Spawned on the runtime's executor, so a callback that sleeps in the sender does not hold up
    // the receiver. Nothing starts before the await below.
    auto gesendet = asio::co_spawn(laufzeit.ausfuehrer(), als_optional(senden()), asio::use_awaitable);
    // The operator cancels the other side when one throws. Errors travel as values here, so a
    // failed sender still leaves the receiver to finish with its own result.
    auto [g, e] = co_await (std::move(gesendet) && als_optional(empfangen()));
    aus.gesendet = std::move(*g);
    aus.empfangen = std::move(*e);
    co_return aus;
  }

  // The server answers with `antwort` only; a receives.
  // With `leer_fertig` the digest of an empty file follows the answer.
  Ergebnis<> antwort_empfangen(Nachricht antwort, const fs::path& wurzel, const fs::path& relativ,
                               bool leer_fertig = false) {
    return laufzeit.blockierend_ausfuehren(antwort_co(std::move(antwort), wurzel, relativ, leer_fertig));
  }
  // Takes answer and paths by value, so the coroutine frame owns them across its suspensions.
  asio::awaitable<Ergebnis<>> antwort_co(Nachricht antwort, fs::path wurzel, fs::path relativ, bool leer_fertig) {
    auto paar = co_await strom(0);
    if (!paar) co_return std::move(paar).fehler();
    if (auto r = co_await proto::nachricht_schreiben(paar->second.senden, antwort); !r) co_return r;
    if (leer_fertig) {
      // The digest of no input, sent as raw bytes behind the answer. Together with Datei{0, 0} it
      // makes a complete transfer of an empty file.
      const auto summe = plattform::blake3::Hasher().ergebnis();
      if (auto r = co_await paar->second.senden.alles_schreiben(summe); !r) co_return r;
    }
    (void)paar->second.senden.beenden();
    const Stueckmelder keiner;
    co_return co_await datei_empfangen(paar->first.empfangen, wurzel, relativ, keiner, erwartung);
  }

  bool vorab = false;  // receive through datei_holen with the resume point
  Erwartung erwartung;  // what datei_empfangen is told to expect
  // Members are destroyed in reverse order, so the runtime outlives the connections and endpoints
  // declared after it.
  plattform::laufzeit::Laufzeit laufzeit{3, 2};
  std::optional<netz::Endpunkt> a, b;
  plattform::quic::Verbindung von_a, von_b;
  fs::path ordner, quelle, teil;
};

// What the receiver holds before, which resume point it asks for, and what
// the server must answer.
struct Fall {
  const char* name;
  // The served file is the first groesse bytes of the common content.
  std::size_t groesse;
  std::optional<std::string> teil_vorher;  // content of the partial file, none: missing
  std::uint64_t ab;
  std::uint64_t erwartet_gesendet;  // body bytes on the wire
  bool kaputt;
};

TEST_F(Uebertragung, FortsetzenUndPruefen) {
  const std::string inhalt = muster(700000);
  const std::string anders = muster(1000, 9);
  // A resume at 300000 leaves 400000 bytes to send. An offset of 5000 lies beyond a file of 1000,
  // so it is sent whole from the start. In "teildatei_laenger_als_ab" the partial file has 2000
  // bytes but only the first 1000 count; the wrong ones behind them must go. In "falscher_anfang"
  // the kept 1000 bytes are wrong, which shows up because the checksum covers the kept start too.
  const Fall faelle[] = {
      {"neu", 700000, std::nullopt, 0, 700000, false},
      {"fortsetzen", 700000, inhalt.substr(0, 300000), 300000, 400000, false},
      {"ab_gleich_laenge", 700000, inhalt, 700000, 0, false},
      {"ab_hinter_dem_ende", 1000, inhalt.substr(0, 5000), 5000, 1000, false},
      {"teildatei_laenger_als_ab", 700000, inhalt.substr(0, 1000) + anders, 1000, 699000, false},
      {"leer", 0, std::nullopt, 0, 0, false},
      {"falscher_anfang", 700000, anders, 1000, 699000, true},
  };
  // Runs each case twice, without and with vorab.
  for (const auto& [f, mit_vorab] : [&] {
         std::vector<std::pair<Fall, bool>> v;
         for (const auto& f : faelle)
           for (bool b : {false, true}) v.emplace_back(f, b);
         return v;
       }()) {
    SCOPED_TRACE(std::string(f.name) + (mit_vorab ? " vorab" : ""));
    vorab = mit_vorab;
    schreiben(quelle, std::string_view(inhalt).substr(0, f.groesse));
    // The previous pass may have left a partial file, which would spoil this case's starting
    // point.
    fs::remove_all(teil.parent_path());
    if (f.teil_vorher) {
      fs::create_directories(teil.parent_path());
      schreiben(teil, *f.teil_vorher);
    }
    auto aus = uebertragen(f.ab);
    // Holds for the broken case too: the sender cannot know what the receiver kept.
    ASSERT_TRUE(aus.gesendet) << aus.gesendet.fehler().beschreibung();
    std::uint64_t summe = 0;
    for (auto n : aus.stuecke_gesendet) summe += n;
    // The pieces count body bytes alone, so answer and checksum do not add to the sum.
    EXPECT_EQ(summe, f.erwartet_gesendet);
    EXPECT_EQ(aus.bytes_empfangen, f.erwartet_gesendet);
    if (f.kaputt) {
      ASSERT_FALSE(aus.empfangen);
      EXPECT_NE(aus.empfangen.fehler().als<Kaputt>(), nullptr);
      EXPECT_EQ(aus.empfangen.fehler().text(), "Prüfsumme passt nicht");
      // A partial file with wrong content must go, or the next resume would build on the same
      // wrong bytes.
      EXPECT_FALSE(fs::exists(teil));
    } else {
      ASSERT_TRUE(aus.empfangen) << aus.empfangen.fehler().beschreibung();
      EXPECT_EQ(lesen(teil), inhalt.substr(0, f.groesse));
    }
  }
}

TEST_F(Uebertragung, DreiStueckeFuerZweiMalStueckgroesseUndEins) {
  const std::string inhalt = muster(2 * STUECKGROESSE + 1);
  schreiben(quelle, inhalt);
  auto aus = uebertragen(0);
  ASSERT_TRUE(aus.gesendet);
  ASSERT_TRUE(aus.empfangen) << aus.empfangen.fehler().beschreibung();
  // The odd byte travels as a short piece of its own, and no empty piece follows it.
  EXPECT_EQ(aus.stuecke_gesendet, (std::vector<std::uint64_t>{STUECKGROESSE, STUECKGROESSE, 1}));
  EXPECT_EQ(lesen(teil), inhalt);
}

TEST_F(Uebertragung, DateiSchrumpftBeimSenden) {
  struct {
    const char* name;
    std::size_t stuecke;   // of the file at first
    std::size_t nach;      // the piece after which it shrinks
    std::uint64_t warten;  // bytes in the partial file before it does
    std::uint64_t danach;  // its length then
  } const faelle[] = {
      {"auf_ein_stueck", 3, 1, STUECKGROESSE, STUECKGROESSE},
      // Far enough for blocks the stream gave back: their old bytes must
      // not go out after the short read in the middle of a job.
      {"mitten_im_auftrag", 40, 21, 16 * STUECKGROESSE, 25 * STUECKGROESSE + 1000},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const std::string inhalt = muster(f.stuecke * STUECKGROESSE);
    schreiben(quelle, inhalt);
    fs::remove_all(teil.parent_path());
    auto aus = uebertragen(0, [&](std::size_t stueck) {
      if (stueck != f.nach) return;
      // Only once the partial file holds that much: the sender's reset may
      // overtake bytes not yet read, and then no partial file is made.
      const auto bis = std::chrono::steady_clock::now() + fennik::test::GEDULD;
      std::error_code fehler;
      // On an error file_size returns the largest possible value, which is not below warten. The
      // second condition keeps the loop waiting while the file does not exist yet.
      while (fs::file_size(teil, fehler) < f.warten || fehler) {
        if (std::chrono::steady_clock::now() > bis) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      fs::resize_file(quelle, f.danach);
    });
    ASSERT_FALSE(aus.gesendet);
    EXPECT_EQ(aus.gesendet.fehler().text(), "Datei wurde beim Senden kürzer");
    ASSERT_FALSE(aus.empfangen);
    // The stream broke off, but nothing proves the received bytes wrong, so this is not Kaputt.
    EXPECT_EQ(aus.empfangen.fehler().als<Kaputt>(), nullptr);
    // The partial file stays as the next resume point.
    ASSERT_TRUE(fs::exists(teil));
    EXPECT_GE(fs::file_size(teil), f.warten);
    // More bytes than the shrunken file holds would mean that something not read from it was sent.
    EXPECT_LE(fs::file_size(teil), f.danach);
    EXPECT_EQ(lesen(teil), inhalt.substr(0, fs::file_size(teil)));
  }
}

TEST_F(Uebertragung, DateiWaechstBeimSenden) {
  const std::string inhalt = muster(2 * STUECKGROESSE);
  schreiben(quelle, inhalt);
  auto aus = uebertragen(0, [&](std::size_t stueck) {
    // Appends four bytes after the first piece. The transfer keeps to the length it began with, so
    // they must not arrive.
    if (stueck == 1) std::ofstream(quelle, std::ios::binary | std::ios::app) << "mehr";
  });
  ASSERT_TRUE(aus.gesendet);
  ASSERT_TRUE(aus.empfangen) << aus.empfangen.fehler().beschreibung();
  EXPECT_EQ(lesen(teil), inhalt);
}

TEST_F(Uebertragung, AntwortenOhneDateikoerper) {
  struct {
    const char* name;
    Nachricht antwort;
    // Set when the server refuses with a reason, which must reach the caller unchanged; otherwise
    // the answer is invalid and one common text is expected.
    std::optional<proto::Grund> fehlt;
  } const faelle[] = {
      {"fehlt", Nachricht::Fehlt{proto::Grund::Gesperrt}, proto::Grund::Gesperrt},
      {"ab_groesser_als_groesse", Nachricht::Datei{10, 20}, std::nullopt},
      {"falsche_nachricht", Nachricht::Fertig{}, std::nullopt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove_all(teil.parent_path());
    auto r = antwort_empfangen(f.antwort, teil.parent_path(), teil.filename());
    ASSERT_FALSE(r);
    if (f.fehlt) {
      ASSERT_NE(r.fehler().als<proto::Fehlt>(), nullptr);
      EXPECT_EQ(r.fehler().als<proto::Fehlt>()->grund, *f.fehlt);
    } else {
      EXPECT_EQ(r.fehler().text(), "Unerwartete Antwort");
    }
    EXPECT_FALSE(fs::exists(teil.parent_path())) << "nothing is touched before a valid answer";
  }
}

// An answer announcing another size than the one expected is refused before
// anything is written, for the small path and the large one alike.
TEST_F(Uebertragung, FremdeGroesseWirdAbgelehnt) {
  erwartung.groesse = 5;
  for (const std::uint64_t angesagt : {std::uint64_t{10}, std::uint64_t{3 * STUECKGROESSE + 1}}) {
    SCOPED_TRACE(angesagt);
    fs::remove_all(teil.parent_path());
    // No body follows, so a receiver that accepted the size would fail later with a different
    // error. The text below tells the two apart.
    auto r = antwort_empfangen(Nachricht::Datei{angesagt, 0}, teil.parent_path(), teil.filename());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.fehler().text(), "Unerwartete Größe");
    EXPECT_FALSE(fs::exists(teil.parent_path()));
  }
}

TEST_F(Uebertragung, ErwarteteGroesseGibtDiePruefsummeZurueck) {
  for (const std::size_t groesse : {std::size_t{1000}, std::size_t{700000}}) {
    SCOPED_TRACE(groesse);
    fs::remove_all(teil.parent_path());
    const std::string inhalt = muster(groesse);
    schreiben(quelle, inhalt);
    plattform::blake3::Pruefsumme summe{};
    // Points to a local of this pass, so it has to be set anew before each transfer.
    erwartung = Erwartung{groesse, &summe};
    auto aus = uebertragen(0);
    ASSERT_TRUE(aus.empfangen) << aus.empfangen.fehler().beschreibung();
    EXPECT_EQ(lesen(teil), inhalt);
    // Hashes the original content separately, so the returned checksum is not compared with
    // itself.
    plattform::blake3::Hasher h;
    h.aufnehmen(std::string_view(inhalt));
    EXPECT_EQ(summe, h.ergebnis());
  }
}

TEST_F(Uebertragung, SchreibtNieAusserhalbDesOrdners) {
  const fs::path draussen = ordner / "draussen";
  fs::create_directories(draussen);
  const fs::path wurzel = ordner / "empfang";
  fs::create_directories(wurzel);
  fs::create_directory_symlink(draussen, wurzel / "link");
  // The target does not exist. Opening through the link would create it, and the check for an
  // empty folder would notice.
  fs::create_symlink(draussen / "opfer", wurzel / "datei.fennik-teil");
  // One case each for a linked folder on the way, a linked file at the end, and a path that climbs
  // out of the root.
  const fs::path faelle[] = {"link/x.fennik-teil", "datei.fennik-teil", "../draussen/y.fennik-teil"};
  for (const auto& relativ : faelle) {
    SCOPED_TRACE(relativ.string());
    // The answer is a valid transfer of an empty file, so the path is the one reason left to
    // refuse it.
    auto r = antwort_empfangen(Nachricht::Datei{0, 0}, wurzel, relativ, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_empty(draussen));
  }
  // A real subfolder is made and used; the chosen folder itself may be a link.
  auto r = antwort_empfangen(Nachricht::Datei{0, 0}, wurzel, "neu/unter/z.fennik-teil", true);
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_TRUE(fs::is_regular_file(wurzel / "neu/unter/z.fennik-teil"));
  fs::create_directory_symlink(draussen, ordner / "gewaehlt");
  r = antwort_empfangen(Nachricht::Datei{0, 0}, ordner / "gewaehlt", "w.fennik-teil", true);
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_TRUE(fs::is_regular_file(draussen / "w.fennik-teil"));
}


TEST_F(Uebertragung, OrtsfehlerSindVonStromfehlernZuUnterscheiden) {
  // Not created here: the first receive makes it although it then fails on the name, and writing
  // "da" below depends on that.
  const fs::path wurzel = ordner / "empfang";
  // The partial file's name is too long for a folder entry: a local error.
  auto r = antwort_empfangen(Nachricht::Datei{0, 0}, wurzel, std::string(300, 'x'), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(ist_ortsfehler(r.fehler())) << r.fehler().beschreibung();
  // An existing file is never taken when the partial file must be new.
  schreiben(wurzel / "da", "alt");
  r = laufzeit.blockierend_ausfuehren([&]() -> asio::awaitable<Ergebnis<>> {
    auto paar = co_await strom(0);
    if (!paar) co_return std::move(paar).fehler();
    // Three bytes and their correct checksum follow, so the existing file is the one thing in the
    // way.
    const Nachricht antwort = Nachricht::Datei{3, 0};
    if (auto w = co_await proto::nachricht_schreiben(paar->second.senden, antwort); !w) co_return w;
    const std::string neu = "neu";
    (void)co_await paar->second.senden.alles_schreiben(std::span(reinterpret_cast<const std::uint8_t*>(neu.data()), 3));
    (void)co_await paar->second.senden.alles_schreiben(hash_berechnen(neu));
    Teilpflege pflege;
    pflege.neu = true;
    auto geholt = co_await datei_holen(paar->first.empfangen, wurzel, "da", pflege, {});
    // The refusal may come from here or from the remainder on the pool; both end up in r.
    if (!geholt) co_return std::move(geholt).fehler();
    auto rest = [&] { return geholt->ausfuehren(); };
    co_return co_await plattform::laufzeit::auf_pool(rest);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(ist_ortsfehler(r.fehler()));
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Vorhanden));
  EXPECT_EQ(lesen(wurzel / "da"), "alt");
  // A stream that ends early is no local error.
  r = antwort_empfangen(Nachricht::Datei{10, 0}, wurzel, "y.fennik-teil");
  ASSERT_FALSE(r);
  EXPECT_FALSE(ist_ortsfehler(r.fehler()));
}

}  // namespace
}  // namespace fennik::uebertragung
