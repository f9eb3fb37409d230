// The sending side of a quick send against a receiver written with the
// frame layer alone, on loopback.

#include "schnell/sendung.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "proto/rahmen.h"
#include "schnell/dateiserver.h"
#include "uebertragung/uebertragung.h"

namespace fennik::schnell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plattform::laufzeit::mit_frist;
using plattform::quic::Strom;
using proto::Grund;
using proto::Nachricht;

using fennik::test::GEDULD;

// The events of one send, in order.
struct Aufzeichnung {
  // Guards ereignisse: the send's reporter appends to it while the test thread reads, so each
  // access takes this lock.
  std::mutex m;
  std::condition_variable cv;
  std::vector<SendeEreignis> ereignisse;

  // The count marks a position in the list, so a test can later look at just the events that came
  // after it.
  std::size_t anzahl() {
    std::lock_guard l(m);
    return ereignisse.size();
  }
  std::vector<SendeEreignis> kopie() {
    std::lock_guard l(m);
    return ereignisse;
  }
  // Waits until some event satisfies `passt`.
  bool warten(const std::function<bool(const SendeEreignis&)>& passt) {
    // Looks through the whole list on each wake-up, so a match still counts when later events have
    // followed it. Only emptying the list makes it forget.
    std::unique_lock l(m);
    return cv.wait_for(l, GEDULD, [&] { return std::any_of(ereignisse.begin(), ereignisse.end(), passt); });
  }
  // Waits until the events so far end with one of kind T.
  template <class T>
  const T* warten_auf() {
    // Looks at the last event alone, unlike warten. The result points into ereignisse and is used
    // after the lock is gone, so it holds only until the next append or clear.
    std::unique_lock l(m);
    cv.wait_for(l, GEDULD, [&] { return !ereignisse.empty() && ereignisse.back().als<T>(); });
    // The outcome of the wait is not needed: the lock is still held, so this asks the same
    // question again. After a timeout the last event is of another kind and the result is null.
    return ereignisse.empty() ? nullptr : ereignisse.back().als<T>();
  }
};

// One receiver as the tests play it: its endpoint, one connection to the sender and the control
// stream the receiver opened on it. Reconnecting makes a new one from the same endpoint.
struct Empfaenger {
  netz::Endpunkt endpunkt;
  netz::Verbindung verbindung;
  Strom steuer;
};

// Runs a real send of a small folder and plays the receiver by hand. A test calls starten, then
// verbinden, then hallo with the check digits; after an offer it writes Annahme on the control
// stream and fetches files with holen_co, each on a stream of its own.
class Sendung : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    // Process id and test name keep tests that run side by side out of each other's files; a
    // leftover of the same name is removed before use.
    ordner = fs::temp_directory_path() / ("fennik-sendung-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(ordner);
    fs::create_directories(ordner / "wahl" / "unter");
    schreiben(ordner / "wahl" / "a.txt", "alpha");
    // With the 5 bytes of a.txt this gives the total of 300005 that the tests expect.
    schreiben(ordner / "wahl" / "unter" / "b.bin", std::string(300000, 'b'));
  }
  void TearDown() override {
    // Empty when the test never started a send or the start failed. Otherwise the task has to end
    // before its source folder is removed below.
    if (start.sitzung) {
      sendesitzung_abbrechen(*start.sitzung);
      ende_abwarten();
    }
    // Closing is a coroutine and needs the runtime, so it happens here and not in a destructor.
    for (auto& e : empfaenger) ausfuehren(e.endpunkt.schliessen());
    empfaenger.clear();
    fs::remove_all(ordner);
  }

  static void schreiben(const fs::path& p, std::string_view inhalt) {
    std::ofstream(p, std::ios::binary).write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
  }
  // Blocks the test thread until the coroutine has finished, so locals passed by reference stay
  // alive for it. Call it from the test thread, not from inside a coroutine.
  template <class T>
  T ausfuehren(asio::awaitable<T> a) {
    return laufzeit.blockierend_ausfuehren(std::move(a));
  }

  void starten(SendeOptionen optionen = {}) {
    // Set after the caller's options have come in, so a value given there for this field has no
    // effect.
    optionen.online_frist = 5s;
    // Holds its own share of the record, so a report that comes late still finds it alive.
    auto melder = [a = aufzeichnung](SendeEreignis e) {
      std::lock_guard l(a->m);
      a->ereignisse.push_back(std::move(e));
      a->cv.notify_all();
    };
    auto r = ausfuehren(sendung_starten({ordner / "wahl"}, "Sender", melder, optionen));
    ASSERT_TRUE(r) << r.fehler().beschreibung();
    start = std::move(*r);
    // The receiver proves itself with the last three characters only: of an 11-character code,
    // those from index 8 on.
    pruefung = start.code.substr(start.code.size() - 3);
  }
  // The send task holds the session until it ends.
  void ende_abwarten() {
    // A use count cannot be waited on, so it is polled every 10 ms up to a deadline. One remaining
    // owner means that only `start` still holds the session.
    const auto bis = std::chrono::steady_clock::now() + GEDULD;
    while (start.sitzung.use_count() > 1 && std::chrono::steady_clock::now() < bis) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(start.sitzung.use_count(), 1) << "send task still running";
  }

  // Binds a fresh endpoint on each call, so the sender meets a receiver it does not know yet.
  asio::awaitable<Ergebnis<Empfaenger>> verbinden_co() {
    const std::vector<std::string_view> keine;
    auto ep = co_await netz::endpunkt_binden(std::nullopt, keine);
    if (!ep) co_return std::move(ep).fehler();
    co_return co_await verbinden_wieder_co(std::move(*ep));
  }
  // A new connection from an endpoint that exists already.
  asio::awaitable<Ergebnis<Empfaenger>> verbinden_wieder_co(netz::Endpunkt ep) {
    // The session's port on loopback is handed over as an address hint, so the dial has a direct
    // way to the sender.
    std::vector<asio::ip::udp::endpoint> hinweis{{asio::ip::address_v4::loopback(), start.sitzung->endpunkt.port()}};
    auto v = co_await ep.verbinden(start.sitzung->endpunkt.id(), hinweis, netz::ALPN_CODE);
    if (!v) co_return std::move(v).fehler();
    // The receiver opens the control stream. In QUIC the sender learns of it only once something
    // is written, which here is the Hallo.
    auto s = co_await v->strom_oeffnen();
    if (!s) co_return std::move(s).fehler();
    co_return Empfaenger{std::move(ep), std::move(*v), std::move(*s)};
  }
  // A new receiver endpoint (index), or a new connection of an old one.
  Empfaenger& verbinden() {
    auto e = ausfuehren(verbinden_co());
    EXPECT_TRUE(e) << e.fehler().beschreibung();
    empfaenger.push_back(std::move(*e));
    return empfaenger.back();
  }
  asio::awaitable<Ergebnis<Nachricht>> senden_und_lesen_co(Strom& s, Nachricht n) {
    auto w = co_await proto::nachricht_schreiben(s.senden, n);
    if (!w) co_return std::move(w).fehler();
    // The bound turns a sender that never answers into an error, where the test would otherwise
    // hang.
    co_return co_await mit_frist(GEDULD, proto::nachricht_lesen(s.empfangen));
  }
  Ergebnis<Nachricht> hallo(Empfaenger& e, std::string pruefung_, bool fortsetzen = false,
                            proto::HalloArt art = proto::HalloArt::Senden, std::uint32_t version = 1) {
    // The name carries a control character (0x01) and an ä as the two UTF-8 bytes C3 A4. The
    // events are expected to say "Empfänger", so the sender has to drop the control character and
    // keep the umlaut.
    const Nachricht h = Nachricht::Hallo{version, art, std::move(pruefung_), "Empf\x01\xC3\xA4nger", fortsetzen};
    return ausfuehren(senden_und_lesen_co(e.steuer, h));
  }
  Ergebnis<> schreiben(Strom& s, Nachricht n) { return ausfuehren(proto::nachricht_schreiben(s.senden, n)); }
  // The result of the wait is dropped; callers judge by the close reason, and check first that
  // there is one.
  std::optional<plattform::quic::SchliessGrund> geschlossen(netz::Verbindung& v) {
    (void)ausfuehren(mit_frist(GEDULD, v.geschlossen()));
    return v.schliessgrund();
  }
  // A failed read and a message of another kind both give nullopt, so comparing with a Grund fails
  // for an offer as well as for a lost connection.
  static std::optional<Grund> abgelehnt(const Ergebnis<Nachricht>& n) {
    if (!n || !n->als<Nachricht::Abgelehnt>()) return std::nullopt;
    return n->als<Nachricht::Abgelehnt>()->grund;
  }
  // Differs from the real digits in every case: "000" unless those are "000", then "001".
  std::string falsch() const { return pruefung == "000" ? "001" : "000"; }

  // Fetches file nr on a new stream into `teil`.
  asio::awaitable<Ergebnis<>> holen_co(Empfaenger& e, std::uint32_t nr, fs::path teil) {
    // The request and the file's bytes share this one stream; the control stream stays free for
    // Annahme and Fertig.
    auto s = co_await e.verbindung.strom_oeffnen();
    if (!s) co_return std::move(s).fehler();
    const Nachricht anfrage = Nachricht::HoleNr{nr, 0};
    if (auto w = co_await proto::nachricht_schreiben(s->senden, anfrage); !w) co_return w;
    const fs::path wurzel = teil.parent_path();
    const fs::path name = teil.filename();
    const uebertragung::Stueckmelder keiner;
    co_return co_await uebertragung::datei_empfangen(s->empfangen, wurzel, name, keiner);
  }

  // Declared first and so destroyed last: the session and the receivers below go away while the
  // runtime still exists.
  plattform::laufzeit::Laufzeit laufzeit{4, 8};
  fs::path ordner;
  // Shared with the reporter that starten hands to the send.
  std::shared_ptr<Aufzeichnung> aufzeichnung = std::make_shared<Aufzeichnung>();
  SendeStart start;
  std::string pruefung;
  std::deque<Empfaenger> empfaenger;  // references stay valid
};

// Reduces events to their kind names, so that a test can compare a sequence or count one kind
// without looking at the contents.
std::vector<std::string_view> arten(const std::vector<SendeEreignis>& e) {
  std::vector<std::string_view> a;
  for (const auto& x : e) a.push_back(sendeereignis_art(x));
  return a;
}

// Each way a start can fail has to come out as the right key, and an error without a key of its
// own falls back to nicht_lesbar.
TEST_F(Sendung, StartfehlerSindSchluessel) {
  fs::create_directories(ordner / "leer");
  // A file list just over one message: 19,000 files with paths of 3.6 KB.
  fs::path tief = ordner / "gross";
  // 15 levels of 240 characters plus separators make about 3615 bytes. A single name stays below
  // the usual limit of 255 and the whole path below 4096. Times 19,000 files that is roughly 68.7
  // million bytes of paths.
  for (char c = 'a'; c < 'a' + 15; ++c) tief /= std::string(240, c);
  fs::create_directories(tief);
  // Files are created relative to this descriptor, so the kernel does not walk the 15 levels again
  // for each of them.
  const int tief_fd = ::open(tief.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(tief_fd, 0);
  // The files stay empty: the length of the list is what has to be too large, not the data.
  for (int i = 0; i < 19000; ++i) {
    const int fd = ::openat(tief_fd, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(tief_fd);
  // No path at all and a folder without files count as the same failure; a missing file has a
  // different key.
  struct {
    std::vector<fs::path> pfade;
    std::string_view schluessel;
  } const faelle[] = {
      {{}, "leer"},
      {{ordner / "leer"}, "leer"},
      {{ordner / "fehlt.txt"}, "nicht_lesbar"},
      {{ordner / "gross"}, "zu_gross"},
  };
  for (const auto& f : faelle) {
    auto r = ausfuehren(sendung_starten(f.pfade, "Sender", {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(sendefehler_schluessel(r.fehler()), f.schluessel);
  }
  EXPECT_EQ(sendefehler_schluessel(Fehler::text("irgendwas")), "nicht_lesbar");
}

// The whole course of a good send: offer, acceptance, both files, a request out of range, Fertig
// and the orderly close.
TEST_F(Sendung, GanzeUebertragungEndetMitGenauEinemFertig) {
  starten();
  EXPECT_EQ(start.anzahl, 2u);
  EXPECT_EQ(start.gesamt, 300005u);
  ASSERT_EQ(start.code.size(), 11u);
  auto& e = verbinden();
  auto angebot = hallo(e, pruefung);
  ASSERT_TRUE(angebot && angebot->als<Nachricht::Angebot>());
  const auto& a = *angebot->als<Nachricht::Angebot>();
  EXPECT_EQ(a.name, "Sender");
  EXPECT_EQ(a.gesamt, 300005u);
  ASSERT_EQ(a.dateien.size(), 2u);
  EXPECT_EQ(a.dateien[0], (proto::DateiInfo{"wahl/a.txt", 5}));
  EXPECT_EQ(a.dateien[1], (proto::DateiInfo{"wahl/unter/b.bin", 300000}));
  // The offer on the wire and the event reach the test by different ways, so the event is waited
  // for even though the offer is already here.
  ASSERT_NE(aufzeichnung->warten_auf<SendeEreignis::Schaut>(), nullptr);
  EXPECT_EQ(aufzeichnung->kopie().back().als<SendeEreignis::Schaut>()->name, "Empfänger");

  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  // The number is the file's position in the offer: 0 is a.txt, 1 is b.bin.
  for (std::uint32_t nr : {0u, 1u}) {
    auto r = ausfuehren(holen_co(e, nr, ordner / "ziel" / ("teil" + std::to_string(nr))));
    ASSERT_TRUE(r) << r.fehler().beschreibung();
  }
  EXPECT_EQ(fs::file_size(ordner / "ziel" / "teil1"), 300000u);
  // The progress tick sees both files handed out.
  EXPECT_TRUE(aufzeichnung->warten([](const SendeEreignis& e) {
    const auto* l = e.als<SendeEreignis::Laeuft>();
    // Both files together are 5 + 300000 bytes. The event still names the last file, unlike the
    // final Fertig, whose name is empty.
    return l && l->name == "Empfänger" && l->f.fertig == 300005 && l->f.gesamt == 300005 &&
           l->f.dateien_fertig == 2 && l->f.dateien_gesamt == 2 && l->f.datei == "wahl/unter/b.bin";
  }));
  // Beyond the offer: fehlt.
  auto r = ausfuehren(holen_co(e, 2, ordner / "ziel" / "teil2"));
  ASSERT_FALSE(r);
  // The refusal comes on the file's own stream, and datei_empfangen hands it on as an error of
  // type Fehlt.
  ASSERT_NE(r.fehler().als<proto::Fehlt>(), nullptr);
  EXPECT_EQ(r.fehler().als<proto::Fehlt>()->grund, Grund::Fehlt);

  // The refused request did not end the session; the receiver's Fertig does.
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Fertig{}));
  const auto* fertig = aufzeichnung->warten_auf<SendeEreignis::Fertig>();
  ASSERT_NE(fertig, nullptr);
  EXPECT_EQ(fertig->f, (Fortschritt{300005, 300005, 2, 2, "", 0, std::nullopt}));
  // A cancel in the pause before the close changes nothing.
  sendesitzung_abbrechen(*start.sitzung);
  auto grund = geschlossen(e.verbindung);
  ASSERT_TRUE(grund);
  // The sender has to be the one that closes. Code 0 with "ende" is the orderly close, code 2 with
  // "abbruch" a cancelled one.
  EXPECT_TRUE(grund->vom_partner());
  EXPECT_EQ(grund->code, 0u);
  EXPECT_EQ(grund->text, "ende");
  // Only after the task has ended is the list final, so the absence of an "ende" can be checked.
  ende_abwarten();
  auto alle = arten(aufzeichnung->kopie());
  EXPECT_EQ(std::count(alle.begin(), alle.end(), "ende"), 0);
  EXPECT_EQ(alle.back(), "fertig");
}

// Each request gets the file it names, in whatever order the receiver asks:
// the next small file is read ahead, and no answer may come from a read
// meant for another request.
TEST_F(Sendung, JedeAnfrageBekommtIhreDatei) {
  // Sizes run from 1000 to 16000 bytes in steps of 3000, each file filled with its own digit, so a
  // mix-up shows in length and in content.
  for (int i = 0; i < 6; ++i)
    schreiben(ordner / "wahl" / ("k" + std::to_string(i)), std::string(1000 + 3000 * i, static_cast<char>('0' + i)));
  starten();
  auto& e = verbinden();
  auto angebot = hallo(e, pruefung);
  ASSERT_TRUE(angebot && angebot->als<Nachricht::Angebot>());
  const auto dateien = angebot->als<Nachricht::Angebot>()->dateien;
  ASSERT_EQ(dateien.size(), 8u);  // six small ones, a.txt, and unter/b.bin beyond one piece
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  // With file 1 next in line after 0, asking for 2 must not yield 1. Asking for 3 twice must not
  // yield 4 the second time, and going backwards misses the next file at each step.
  struct {
    const char* name;
    std::vector<std::uint32_t> folge;
  } const faelle[] = {
      {"der Reihe nach", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"dieselbe zweimal", {3, 3, 4, 4}},
      {"rueckwaerts", {7, 6, 5, 4, 3, 2, 1, 0}},
      {"Spruenge", {0, 2, 4, 1, 5, 3, 7, 0, 6}},
  };
  // Counts on across the cases: 8 + 4 + 8 + 9 fetches go to 29 different files, so none is
  // compared with the remains of an earlier one.
  int n = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    for (std::uint32_t nr : f.folge) {
      const fs::path teil = ordner / "ziel" / ("teil" + std::to_string(n++));
      auto r = ausfuehren(holen_co(e, nr, teil));
      ASSERT_TRUE(r) << nr << ": " << r.fehler().beschreibung();
      // Paths in the offer begin with "wahl/", so joined to `ordner` they name the source file.
      std::ifstream ein(teil, std::ios::binary), quelle(ordner / dateien[nr].pfad, std::ios::binary);
      const std::string bekommen{std::istreambuf_iterator<char>(ein), {}};
      const std::string erwartet{std::istreambuf_iterator<char>(quelle), {}};
      ASSERT_EQ(bekommen.size(), dateien[nr].groesse) << nr;
      // Compared inside EXPECT_TRUE so that a mismatch prints the number and path and not up to
      // 300000 bytes of content.
      EXPECT_TRUE(bekommen == erwartet) << nr << " " << dateien[nr].pfad;
    }
  }
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Fertig{}));
  ASSERT_NE(aufzeichnung->warten_auf<SendeEreignis::Fertig>(), nullptr);
  ende_abwarten();
}

// Wrong codes are counted over the whole session: each comes from a new endpoint, and a right one
// in between does not reset the count.
TEST_F(Sendung, DerDritteFalscheCodeBeendet) {
  starten();
  for (int i = 0; i < 2; ++i) {
    auto& e = verbinden();
    EXPECT_EQ(abgelehnt(hallo(e, falsch())), Grund::FalscherCode);
  }
  {
    // Two wrong codes, then the right one: the offer is shown; leaving makes it wait again.
    auto& e = verbinden();
    auto a = hallo(e, pruefung);
    ASSERT_TRUE(a && a->als<Nachricht::Angebot>());
    // Ending the sending half of the control stream before any Annahme is how this receiver
    // leaves.
    ASSERT_TRUE(e.steuer.senden.beenden());
    ASSERT_NE(aufzeichnung->warten_auf<SendeEreignis::Bereit>(), nullptr);
  }
  auto& e = verbinden();
  // Two wrong codes before and this one make three. Even the last still gets its refusal before
  // the session ends.
  EXPECT_EQ(abgelehnt(hallo(e, falsch())), Grund::FalscherCode);
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  // Nobody had accepted, so the end carries no name.
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::ZuVieleVersuche, std::nullopt}));
  ende_abwarten();
}

TEST_F(Sendung, AblehnungenZaehlenNichtAlsFehlversuch) {
  starten();
  // Six refusals, of which only the last two may count. If one of the first four counted too, the
  // limit of three would be reached and the right code afterwards would find no session. Version 2
  // with a wrong code must be answered with Version, so the version is judged before the code.
  struct {
    std::uint32_t version;
    bool richtig;
    proto::HalloArt art;
    Grund grund;
  } const faelle[] = {
      {2, false, proto::HalloArt::Senden, Grund::Version},
      {2, false, proto::HalloArt::Senden, Grund::Version},
      {1, true, proto::HalloArt::Koppeln, Grund::FalscheArt},
      {1, true, proto::HalloArt::Koppeln, Grund::FalscheArt},
      {1, false, proto::HalloArt::Senden, Grund::FalscherCode},
      {1, false, proto::HalloArt::Senden, Grund::FalscherCode},
  };
  for (const auto& f : faelle) {
    auto& e = verbinden();
    EXPECT_EQ(abgelehnt(hallo(e, f.richtig ? pruefung : falsch(), false, f.art, f.version)), f.grund);
  }
  // Still open: the right code is shown the offer.
  auto& e = verbinden();
  auto a = hallo(e, pruefung);
  ASSERT_TRUE(a && a->als<Nachricht::Angebot>());
  // Cancelled while the offer is shown but not accepted: the receiver sees the abort code, and the
  // event names nobody.
  sendesitzung_abbrechen(*start.sitzung);
  auto grund = geschlossen(e.verbindung);
  ASSERT_TRUE(grund);
  EXPECT_EQ(grund->code, 2u);
  EXPECT_EQ(grund->text, "abbruch");
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::AbgebrochenHier, std::nullopt}));
  ende_abwarten();
}

// After an acceptance the session belongs to that receiver's endpoint: it may come back after a
// loss, another is turned away even with the right code.
TEST_F(Sendung, NurDerAngenommeneEmpfaengerKommtZurueck) {
  starten();
  auto& a = verbinden();
  ASSERT_TRUE(hallo(a, pruefung));
  ASSERT_TRUE(schreiben(a.steuer, Nachricht::Annahme{true}));
  // A's connection is lost (closed without the abort code).
  a.verbindung.schliessen(1, "weg");
  // Close code 1 counts as an interruption and the session waits; code 2 further down counts as an
  // abort and ends it.
  const auto* unterbrochen = aufzeichnung->warten_auf<SendeEreignis::Unterbrochen>();
  ASSERT_NE(unterbrochen, nullptr);
  EXPECT_EQ(unterbrochen->name, "Empfänger");

  // A new endpoint with the right digits, so the refusal can only come from the session being
  // taken.
  auto& b = verbinden();
  EXPECT_EQ(abgelehnt(hallo(b, pruefung)), Grund::SchonVergeben);

  // A again, from the same endpoint, resuming: the offer without a new Schaut.
  const std::size_t vorher = aufzeichnung->anzahl();
  // Dialling from A's own endpoint is what lets the sender know it again.
  auto wieder = ausfuehren(verbinden_wieder_co(a.endpunkt));
  ASSERT_TRUE(wieder) << wieder.fehler().beschreibung();
  auto angebot = hallo(*wieder, pruefung, true);
  ASSERT_TRUE(angebot && angebot->als<Nachricht::Angebot>());
  ASSERT_TRUE(schreiben(wieder->steuer, Nachricht::Annahme{true}));
  // The receiver aborts: abgebrochen_dort with its name.
  wieder->verbindung.schliessen(2, "abbruch");
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::AbgebrochenDort, "Empfänger"}));
  // Taken after the end, so the events from `vorher` on cover the whole second connection.
  auto neu = aufzeichnung->kopie();
  for (std::size_t i = vorher; i < neu.size(); ++i) EXPECT_EQ(neu[i].als<SendeEreignis::Schaut>(), nullptr);
  ende_abwarten();
}

// The counterpart to a cancel before acceptance: once Annahme is in, the end names the receiver.
TEST_F(Sendung, AbbruchNachAnnahmeNenntDenEmpfaenger) {
  starten();
  auto& e = verbinden();
  ASSERT_TRUE(hallo(e, pruefung));
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  // Wait until serving runs: a file request gets its answer.
  auto r = ausfuehren(holen_co(e, 0, ordner / "ziel" / "a"));
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  sendesitzung_abbrechen(*start.sitzung);
  auto grund = geschlossen(e.verbindung);
  ASSERT_TRUE(grund);
  EXPECT_TRUE(grund->vom_partner());
  EXPECT_EQ(grund->code, 2u);
  EXPECT_EQ(grund->text, "abbruch");
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::AbgebrochenHier, "Empfänger"}));
  ende_abwarten();
  EXPECT_EQ(arten(aufzeichnung->kopie()).front(), "bereit");
}

// An accepted send that is interrupted still expires, and then the end carries no name although
// the receiver was known.
TEST_F(Sendung, AblaufNachUnterbrechungOhneNamen) {
  SendeOptionen o;
  o.gueltigkeit = 10s;  // ample for one dial on loopback, even on a busy machine
  starten(o);
  auto& e = verbinden();
  ASSERT_TRUE(hallo(e, pruefung));
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  // Another message than fertig on the control stream: an interruption.
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  ASSERT_NE(aufzeichnung->warten_auf<SendeEreignis::Unterbrochen>(), nullptr);
  // This wait lasts until the 10 s have run out, so GEDULD has to be longer than gueltigkeit.
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::Abgelaufen, std::nullopt}));
  ende_abwarten();
}

// With no receiver at all the event list is exactly a start and an end.
TEST_F(Sendung, AblaufOhneEmpfaenger) {
  SendeOptionen o;
  o.gueltigkeit = 300ms;
  starten(o);
  const auto* ende = aufzeichnung->warten_auf<SendeEreignis::Ende>();
  ASSERT_NE(ende, nullptr);
  EXPECT_EQ(*ende, (SendeEreignis::Ende{EndeGrund::Abgelaufen, std::nullopt}));
  ende_abwarten();
  EXPECT_EQ(arten(aufzeichnung->kopie()), (std::vector<std::string_view>{"bereit", "ende"}));
}


// Descriptors of this process open on `pfad`.
std::size_t offen_auf(const fs::path& pfad) {
  std::size_t n = 0;
  // If the folder cannot be listed, the error lands here, the loop has nothing to visit and the
  // count is 0.
  std::error_code f;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", f)) {
    // A descriptor can close between the listing and this read; the error then leaves an empty
    // path, which matches nothing.
    std::error_code g;
    if (fs::read_symlink(e.path(), g) == pfad) ++n;
  }
  return n;
}

// The second number in statm is the resident size in pages, hence the page size as factor. The
// result is 0 when nothing could be read.
std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t gesamt = 0, resident = 0;
  statm >> gesamt >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A receiver that asks for a large file on many streams and reads none of
// them, then lets go of its control stream but keeps the connection: the
// sender holds only a few file servers per connection, ends them with it,
// and stays the same size round after round.
TEST_F(Sendung, GierigerEmpfaengerErschoepftDenSenderNicht) {
  const fs::path gross = ordner / "wahl" / "gross.bin";
  schreiben(gross, std::string(16u << 20, 'g'));
  starten();
  auto& erster = verbinden();
  // Kept for all rounds: the accepted receiver has to return from the same endpoint.
  const netz::Endpunkt ep = erster.endpunkt;
  std::optional<std::uint32_t> nr;
  // Taken with the send running and the first connection made, so their fixed cost does not count
  // as growth.
  const std::uint64_t vorher = rss_bytes();
  // Holds the unread streams open through all rounds; dropping one would relieve the sender of it.
  std::vector<plattform::quic::Strom> gehalten;
  std::vector<netz::Verbindung> alte;

  for (int runde = 0; runde < 3; ++runde) {
    SCOPED_TRACE(runde);
    Empfaenger* e = &erster;
    if (runde > 0) {
      auto wieder = ausfuehren(verbinden_wieder_co(ep));
      ASSERT_TRUE(wieder) << wieder.fehler().beschreibung();
      empfaenger.push_back(std::move(*wieder));
      e = &empfaenger.back();
    }
    // The first round is a plain Hallo, later ones resume the session accepted there.
    auto angebot = hallo(*e, pruefung, runde > 0);
    ASSERT_TRUE(angebot && angebot->als<Nachricht::Angebot>());
    const auto& dateien = angebot->als<Nachricht::Angebot>()->dateien;
    for (std::uint32_t i = 0; i < dateien.size(); ++i)
      if (dateien[i].pfad == "wahl/gross.bin") nr = i;
    ASSERT_TRUE(nr);
    ASSERT_TRUE(schreiben(e->steuer, Nachricht::Annahme{true}));
    // The captures live in this lambda object, so it has to outlive the coroutine; running it to
    // its end right below ensures that.
    auto anfragen = [&]() -> asio::awaitable<Ergebnis<>> {
      // As many requests as the sender lets us open: the endpoint grants a
      // new stream only when the sender takes one, so once it stops taking
      // them an open waits; that wait ends the round.
      for (int i = 0; i < 200; ++i) {
        auto s = co_await mit_frist(std::chrono::seconds(5), e->verbindung.strom_oeffnen());
        // Running into the time limit is the expected end of the loop; any other error fails the
        // test.
        if (!s && s.fehler().hat_ioart(IoArt::Zeitablauf, false)) break;
        if (!s) co_return std::move(s).fehler();
        const Nachricht anfrage = Nachricht::HoleNr{*nr, 0};
        if (auto w = co_await proto::nachricht_schreiben(s->senden, anfrage); !w) co_return w;
        gehalten.push_back(std::move(*s));
      }
      co_return Ergebnis<>{};
    };
    ASSERT_TRUE(ausfuehren(anfragen()));
    // The control stream ends cleanly; the connection itself stays open here.
    ASSERT_TRUE(e->steuer.senden.beenden());
    // Searches the whole list, which works only because each round empties it at its end; an
    // interruption from an earlier round would match at once.
    ASSERT_TRUE(aufzeichnung->warten([&](const SendeEreignis& x) {
      return x.als<SendeEreignis::Unterbrochen>() != nullptr;
    }));
    // Its file servers ended with the connection: no source file is open.
    EXPECT_EQ(offen_auf(gross), 0u);
    auto grund = geschlossen(e->verbindung);
    ASSERT_TRUE(grund);
    // The receiver kept the connection open, so the close has to come from the sender.
    EXPECT_EQ(grund->art, plattform::quic::SchliessGrund::Art::Partner);
    alte.push_back(e->verbindung);
    std::lock_guard l(aufzeichnung->m);
    aufzeichnung->ereignisse.clear();
  }
  // Sender and receiver share this process, so the receiver's own buffers are let go before
  // measuring.
  gehalten.clear();
  // Unbounded, 3 × 200 unread streams would hold gigabytes at 4 MiB each.
  const std::uint64_t nachher = rss_bytes();
  // 600 streams at 4 MiB would be 2400 MiB; the limit of 256 MiB lies far below that and leaves
  // room for ordinary fluctuation.
  EXPECT_LT(nachher, vorher + (256u << 20)) << "vorher " << vorher << " nachher " << nachher;

  // An honest receiver still gets the file.
  auto wieder = ausfuehren(verbinden_wieder_co(ep));
  ASSERT_TRUE(wieder);
  empfaenger.push_back(std::move(*wieder));
  auto& e = empfaenger.back();
  ASSERT_TRUE(hallo(e, pruefung, true));
  ASSERT_TRUE(schreiben(e.steuer, Nachricht::Annahme{true}));
  fs::create_directories(ordner / "ziel");
  auto r = ausfuehren(holen_co(e, *nr, ordner / "ziel" / "gross"));
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_EQ(fs::file_size(ordner / "ziel" / "gross"), 16u << 20);
}

}  // namespace
}  // namespace fennik::schnell
