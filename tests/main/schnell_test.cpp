// The quick transfer end to end: two real services in one process, real
// endpoints on loopback (found by key through the address records), real
// files in temporary folders.

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/auslassen.h"
#include "hilfe.h"
#include "code/endegrund.h"

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ZweiRechner, BaumKommtGleichAnMitFreienNamen) {
  const fs::path q = quelle.pfad();
  schreiben(q / "a.txt", "alpha");
  schreiben(q / "Urlaub" / "x" / "bild.jpg", muster(700000, 1));
  schreiben(q / "Urlaub" / "leer.txt", "");
  schreiben(q / "gross.bin", muster(3 * 262144 + 17, 2));
  // Taken names in the target folder stay untouched.
  schreiben(ziel.pfad() / "a.txt", "schon da");
  fs::create_directories(ziel.pfad() / "Urlaub");

  auto s = starten({q / "a.txt", q / "Urlaub", q / "gross.bin"});
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(s.text.find("{\"anzahl\":4,\"code\":\""), 0u) << s.text;
  auto v = verbinden(json_text(s.text, "code"));
  ASSERT_TRUE(v.ok) << v.text;
  // Keys in byte order, files in offer order.
  EXPECT_EQ(v.text.find("{\"dateien\":[{\"groesse\":5,\"pfad\":\"a.txt\"}"), 0u) << v.text;
  EXPECT_NE(v.text.find("\"name\":\"Sender\"}"), std::string::npos) << v.text;

  // A second acceptance of the same offer starts nothing.
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());

  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>()) << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "");
  const auto& fertig = *ende->als<EmpfangsEreignis::Fertig>();
  EXPECT_EQ(fertig.uebersprungen, 0u);
  EXPECT_EQ(fertig.f.dateien_fertig, 4u);
  EXPECT_EQ(fertig.f.fertig, fertig.f.gesamt);
  EXPECT_EQ(fertig.f.rest, std::optional<std::uint64_t>(0));
  EXPECT_EQ(fertig.ordner, ziel.pfad());
  EXPECT_EQ(empfaenger_melder->absender(), "Sender");

  const fs::path z = ziel.pfad();
  EXPECT_EQ(lesen(z / "a.txt"), "schon da");
  EXPECT_EQ(lesen(z / "a (2).txt"), "alpha");
  EXPECT_EQ(lesen(z / "Urlaub (2)" / "x" / "bild.jpg"), muster(700000, 1));
  EXPECT_TRUE(fs::is_regular_file(z / "Urlaub (2)" / "leer.txt"));
  EXPECT_EQ(lesen(z / "gross.bin"), muster(3 * 262144 + 17, 2));
  EXPECT_TRUE(fs::is_empty(z / "Urlaub"));
  for (const auto& e : fs::recursive_directory_iterator(z))
    EXPECT_EQ(e.path().string().find(".fennik-teil"), std::string::npos) << e.path();

  auto gesendet = sender_melder->sende_ende();
  ASSERT_TRUE(gesendet && std::holds_alternative<SendeEreignis::Fertig>(gesendet->wert));
  // Exactly one final report on each side.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(empfaenger_melder->empfang_enden(), 1);
  EXPECT_EQ(sender_melder->sende_enden(), 1);
}

TEST_F(ZweiRechner, Ablehnen) {
  schreiben(quelle.pfad() / "a.txt", "alpha");
  anbieten_und_verbinden({quelle.pfad() / "a.txt"});
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen_ablehnen(*empfaenger)), Antwort::nichts());
  EXPECT_EQ(endegrund(sender_melder->sende_ende()), EndeGrund::Abgelehnt);
  // The offer is gone.
  EXPECT_EQ(annehmen(ziel.pfad()), Antwort::fehler("weg"));
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen_ablehnen(*empfaenger)), Antwort::nichts());
  EXPECT_TRUE(fs::is_empty(ziel.pfad()));
}

TEST_F(ZweiRechner, FalscheEingaben) {
  struct Fall {
    std::string argumente;
    Antwort antwort;
  };
  const Fall faelle[] = {
      {"{\"code\":\"12345678\"}", Antwort::fehler("code_format")},
      {"{}", Antwort::fehler("empfangen_verbinden: Argument \"code\" fehlt")},
      {"{\"code\":123456789}", Antwort::fehler("empfangen_verbinden: Argument \"code\" muss ein Text sein")},
  };
  for (const auto& fall : faelle)
    EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen_verbinden(*empfaenger, fall.argumente)), fall.antwort)
        << fall.argumente;
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen_annehmen(*empfaenger, empfaenger_melder, "{\"ordner\":null}")),
            Antwort::fehler("weg"));
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen_annehmen(*empfaenger, empfaenger_melder, "{\"ordner\":5}")),
            Antwort::fehler("empfangen_annehmen: Argument \"ordner\" muss ein Text oder null sein"));
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(senden_starten(*sender, sender_melder, "{\"pfade\":[\"a\",1]}")),
            Antwort::fehler("senden_starten: Argument \"pfade\" muss eine Liste von Texten sein"));
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(senden_starten(*sender, sender_melder, "{\"pfade\":[]}")),
            Antwort::fehler("leer"));
  EXPECT_EQ(senden_beenden(*sender), Antwort::nichts());
  EXPECT_EQ(empfangen_abbrechen(*empfaenger), Antwort::nichts());
}

// A cancel on either side, in the middle of a file: "abgebrochen_hier" on
// that side, "abgebrochen_dort" on the other, no partial file left.
TEST_F(ZweiRechner, AbbruchAufBeidenSeiten) {
  duenn_anlegen(quelle.pfad() / "gross.bin", 256ull << 20);
  for (bool beim_empfaenger : {true, false}) {
    SCOPED_TRACE(beim_empfaenger ? "Empfänger bricht ab" : "Sender bricht ab");
    sender_melder = std::make_shared<Aufnahme>();
    empfaenger_melder = std::make_shared<Aufnahme>();
    TempOrdner hier;
    anbieten_und_verbinden({quelle.pfad() / "gross.bin"});
    // Once data flows: the first progress with bytes in it.
    nach_erstem_fortschritt([this, beim_empfaenger] {
      if (beim_empfaenger)
        (void)empfangen_abbrechen(*empfaenger);
      else
        (void)senden_beenden(*sender);
    });
    ASSERT_EQ(annehmen(hier.pfad()), Antwort::nichts());
    auto e = empfaenger_melder->empfang_ende();
    auto s = sender_melder->sende_ende();
    EXPECT_EQ(endegrund(e), beim_empfaenger ? EndeGrund::AbgebrochenHier : EndeGrund::AbgebrochenDort);
    EXPECT_EQ(endegrund(s), beim_empfaenger ? EndeGrund::AbgebrochenDort : EndeGrund::AbgebrochenHier);
    EXPECT_FALSE(fs::exists(hier.pfad() / "gross.bin.fennik-teil"));
    EXPECT_FALSE(fs::exists(hier.pfad() / "gross.bin"));
  }
}

// A target the receiver cannot write to, or one that fills up.
TEST_F(ZweiRechner, ZielNichtBeschreibbar) {
  struct Fall {
    const char* name;
    unsigned long flags;
    const char* optionen;
    EndeGrund grund;
  };
  const Fall faelle[] = {
      {"nur lesbar", MS_RDONLY, "size=1m", EndeGrund::KeinZugriff},
      {"voll", 0, "size=256k", EndeGrund::PlatteVoll},
  };
  schreiben(quelle.pfad() / "eine.bin", muster(1 << 20, 3));
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    sender_melder = std::make_shared<Aufnahme>();
    empfaenger_melder = std::make_shared<Aufnahme>();
    TempOrdner ort;
    if (::mount("fennik-test", ort.pfad().c_str(), "tmpfs", fall.flags, fall.optionen) != 0)
      FENNIK_AUSLASSEN() << "kein tmpfs einzuhängen (" << std::strerror(errno) << "): Fall ausgelassen";
    struct Aushaengen {
      fs::path pfad;
      ~Aushaengen() { ::umount2(pfad.c_str(), MNT_DETACH); }
    } aushaengen{ort.pfad()};
    anbieten_und_verbinden({quelle.pfad() / "eine.bin"});
    ASSERT_EQ(annehmen(ort.pfad()), Antwort::nichts());
    EXPECT_EQ(endegrund(empfaenger_melder->empfang_ende()), fall.grund);
    // The sender sees the receiver's abort.
    EXPECT_EQ(endegrund(sender_melder->sende_ende()), EndeGrund::AbgebrochenDort);
    EXPECT_FALSE(fs::exists(ort.pfad() / "eine.bin.fennik-teil"));
  }
}

}  // namespace
}  // namespace fennik::app::test

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;

// A receiver killed in the middle of a file leaves its partial file; a new
// send of the same file into the same folder goes on from there.
TEST_F(ZweiRechner, NachAbsturzWeiterAbTeildatei) {
  const std::string inhalt = muster(96u << 20, 9);
  schreiben(quelle.pfad() / "gross.bin", inhalt);
  const fs::path teil = ziel.pfad() / "gross.bin.fennik-teil";

  auto erste = starten({quelle.pfad() / "gross.bin"});
  ASSERT_TRUE(erste.ok) << erste.text;
  const std::string code = json_text(erste.text, "code");
  // The receiver holds still once 4 MiB are in; it is killed there.
  const std::string halt = std::to_string(4u << 20);
  const pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    ::execl(FENNIK_EMPFAENGER_HILFE, FENNIK_EMPFAENGER_HILFE, code.c_str(), ziel.pfad().c_str(), halt.c_str(),
            nullptr);
    ::_exit(127);
  }
  const bool mittendrin = dienst::test::warten_bis(
      [&] {
        std::error_code f;
        const auto n = fs::file_size(teil, f);
        return !f && n >= (4u << 20);
      });
  ::kill(kind, SIGKILL);
  int status = 0;
  ::waitpid(kind, &status, 0);
  ASSERT_TRUE(mittendrin) << "der Empfänger kam nicht in Gang";
  ASSERT_FALSE(fs::exists(ziel.pfad() / "gross.bin"));
  const std::uint64_t schon = fs::file_size(teil);
  ASSERT_GT(schon, 0u);
  EXPECT_EQ(senden_beenden(*sender), Antwort::nichts());

  anbieten_und_verbinden({quelle.pfad() / "gross.bin"});
  staende_aufzeichnen();
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>());
  EXPECT_TRUE(lesen(ziel.pfad() / "gross.bin") == inhalt);
  EXPECT_FALSE(fs::exists(teil));
  // The first piece written lies beyond what the partial file held.
  const auto stuecke = staende->kopie();
  ASSERT_FALSE(stuecke.empty());
  EXPECT_GT(stuecke.front(), schon);
  // Resumed: no progress report while data arrives lies below the bytes
  // the partial file already held.
  for (const auto& e : empfaenger_melder->empfangen()) {
    if (auto* l = e.als<EmpfangsEreignis::Laeuft>(); l && l->f.fertig > 0) {
      EXPECT_GE(l->f.fertig, schon);
    }
  }
}

}  // namespace
}  // namespace fennik::app::test

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;

// A file the sender can no longer read is skipped; the rest arrives.
TEST_F(ZweiRechner, VerschwundeneDateiUebersprungen) {
  schreiben(quelle.pfad() / "bleibt.txt", "bleibt");
  schreiben(quelle.pfad() / "weg.txt", "weg");
  anbieten_und_verbinden({quelle.pfad() / "weg.txt", quelle.pfad() / "bleibt.txt"});
  fs::remove(quelle.pfad() / "weg.txt");
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>());
  EXPECT_EQ(ende->als<EmpfangsEreignis::Fertig>()->uebersprungen, 1u);
  EXPECT_EQ(ende->als<EmpfangsEreignis::Fertig>()->f.dateien_fertig, 1u);
  EXPECT_EQ(lesen(ziel.pfad() / "bleibt.txt"), "bleibt");
  EXPECT_FALSE(fs::exists(ziel.pfad() / "weg.txt"));
  EXPECT_FALSE(fs::exists(ziel.pfad() / "weg.txt.fennik-teil"));
}

// A new connect ends the offer that was pending: its sender sees the
// connection go and waits for a receiver again.
TEST_F(ZweiRechner, NeuesVerbindenBeendetAltesAngebot) {
  schreiben(quelle.pfad() / "a.txt", "alpha");
  const std::string code = anbieten_und_verbinden({quelle.pfad() / "a.txt"});
  const auto bereit = [&] {
    int n = 0;
    for (const auto& e : sender_melder->senden()) n += std::holds_alternative<SendeEreignis::Bereit>(e.wert);
    return n;
  };
  ASSERT_EQ(bereit(), 1);
  auto v = verbinden(code);
  ASSERT_TRUE(v.ok) << v.text;
  EXPECT_TRUE(dienst::test::warten_bis([&] { return bereit() == 2; }));
  // The new offer is the one that is received.
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>());
  EXPECT_EQ(lesen(ziel.pfad() / "a.txt"), "alpha");
}

}  // namespace
}  // namespace fennik::app::test

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;

// The connection goes in the middle of a file: both sides report the
// interruption, the receiver dials again and goes on from its partial file.
TEST_F(ZweiRechner, VerbindungWegWeiterAbTeildatei) {
  const std::string inhalt = muster(64u << 20, 4);
  schreiben(quelle.pfad() / "gross.bin", inhalt);
  anbieten_und_verbinden({quelle.pfad() / "gross.bin"});
  // Cut early: what the sender may send ahead is far less than the file.
  nach_erstem_fortschritt([this] { leitung_kappen(); });
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>());
  EXPECT_TRUE(lesen(ziel.pfad() / "gross.bin") == inhalt);
  auto gesendet = sender_melder->sende_ende();
  ASSERT_TRUE(gesendet && std::holds_alternative<SendeEreignis::Fertig>(gesendet->wert));

  bool unterbrochen = false;
  std::uint64_t vorher = 0;
  for (const auto& e : empfaenger_melder->empfangen()) {
    if (e.als<EmpfangsEreignis::Unterbrochen>()) unterbrochen = true;
    auto* l = e.als<EmpfangsEreignis::Laeuft>();
    if (!l) continue;
    if (!unterbrochen) {
      vorher = l->f.fertig;
    } else {
      EXPECT_GE(l->f.fertig, vorher) << "nach der Unterbrechung neu begonnen";
    }
  }
  EXPECT_TRUE(unterbrochen);
  EXPECT_GT(vorher, 0u);
  // Resumed, whatever reports came: the bytes done never went back.
  const auto stuecke = staende->kopie();
  EXPECT_TRUE(std::is_sorted(stuecke.begin(), stuecke.end()));
  bool sender_unterbrochen = false;
  for (const auto& e : sender_melder->senden())
    sender_unterbrochen |= std::holds_alternative<SendeEreignis::Unterbrochen>(e.wert);
  EXPECT_TRUE(sender_unterbrochen);
}

}  // namespace
}  // namespace fennik::app::test

namespace fennik::app::test {
namespace {

// Two starts at once (a double drop): one send stays, the other is ended,
// never left running where nobody can end it.
TEST_F(ZweiRechner, UeberlappendeStartsLassenEineSendung) {
  schreiben(quelle.pfad() / "a.txt", "alpha");
  const std::string argumente = pfade_json({quelle.pfad() / "a.txt"});
  auto eins = asio::co_spawn(laufzeit.ausfuehrer(), senden_starten(*sender, sender_melder, argumente), asio::use_future);
  auto zwei = asio::co_spawn(laufzeit.ausfuehrer(), senden_starten(*sender, sender_melder, argumente), asio::use_future);
  ASSERT_TRUE(eins.get().ok);
  ASSERT_TRUE(zwei.get().ok);
  ASSERT_TRUE(dienst::test::warten_bis([&] { return sender_melder->sende_enden() == 1; }));
  EXPECT_EQ(endegrund(sender_melder->sende_ende()), EndeGrund::AbgebrochenHier);
  EXPECT_EQ(senden_beenden(*sender), Antwort::nichts());
  EXPECT_TRUE(dienst::test::warten_bis([&] { return sender_melder->sende_enden() == 2; }));
}

// Every report of a send carries the send's number, also the end of one a
// new start replaced; what runs is readable for a page that loads anew.
TEST_F(ZweiRechner, JedeSendungMeldetIhreNummerUndIhrStandIstLesbar) {
  schreiben(quelle.pfad() / "a.txt", "alpha");
  const std::string argumente = pfade_json({quelle.pfad() / "a.txt"});
  const auto starten = [&] {
    auto a = asio::co_spawn(laufzeit.ausfuehrer(), senden_starten(*sender, sender_melder, argumente), asio::use_future)
                 .get();
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  };
  const auto nummer = [](const std::string& json) {
    auto w = nlohmann::json::parse(json, nullptr, false);
    return w.is_object() && w.contains("sendung") ? w["sendung"].get<std::uint64_t>() : 0;
  };
  auto& laeufe = *sender->laeufe;

  const auto erste = starten();
  const auto nr1 = nummer(erste);
  ASSERT_NE(nr1, 0u);
  auto lauf = laeufe.lesen(LaufArt::Senden);
  ASSERT_TRUE(lauf);
  EXPECT_EQ(lauf->nr, nr1);
  EXPECT_EQ(lauf->start, erste);
  EXPECT_EQ(lauf->letztes, R"({"art":"bereit","sendung":)" + std::to_string(nr1) + "}");

  const auto zweite = starten();
  const auto nr2 = nummer(zweite);
  EXPECT_GT(nr2, nr1);
  ASSERT_TRUE(dienst::test::warten_bis([&] { return sender_melder->sende_enden() == 1; }));
  const auto melden = sender_melder->senden();
  const auto nummern = sender_melder->sende_nummern();
  ASSERT_EQ(melden.size(), nummern.size());
  for (std::size_t i = 0; i < melden.size(); ++i) {
    // bereit 1, bereit 2 and the end of 1, in whatever order the end came.
    if (melden[i].als<SendeEreignis::Ende>()) {
      EXPECT_EQ(nummern[i], nr1);
    }
  }
  lauf = laeufe.lesen(LaufArt::Senden);
  ASSERT_TRUE(lauf);
  EXPECT_EQ(lauf->nr, nr2) << "the replaced send's end leaves the new one in place";
  EXPECT_EQ(lauf->letztes, R"({"art":"bereit","sendung":)" + std::to_string(nr2) + "}");

  EXPECT_EQ(senden_beenden(*sender), Antwort::nichts());
  EXPECT_FALSE(laeufe.lesen(LaufArt::Senden));
  ASSERT_TRUE(dienst::test::warten_bis([&] { return sender_melder->sende_enden() == 2; }));
  EXPECT_EQ(sender_melder->sende_nummern().back(), nr2);
}

}  // namespace
}  // namespace fennik::app::test
