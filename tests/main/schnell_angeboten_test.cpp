// A quick send serves only what it offered: a real sender whose listed files
// are swapped for something else after the code is shown, and a real
// receiver against a sender that sends more than it offered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "hilfe.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"
#include "code/endegrund.h"

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;
using plattform::laufzeit::mit_frist;
using proto::Nachricht;

constexpr std::string_view GEHEIM = "GEHEIM-INHALT";

// Whether any file below `ordner` holds the secret.
bool geheimnis_angekommen(const fs::path& ordner) {
  for (const auto& e : fs::recursive_directory_iterator(ordner))
    if (e.is_regular_file() && lesen(e.path()).find(GEHEIM) != std::string::npos) return true;
  return false;
}

// Nobody has the FIFO open for reading, nor waits in an open for it.
bool niemand_liest(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ENXIO;
}

class Angeboten : public ZweiRechner {
 protected:
  std::promise<void> bereit;
  // A fresh pair of reports for the next send.
  void neu_aufnehmen() {
    sender_melder = std::make_shared<Aufnahme>();
    empfaenger_melder = std::make_shared<Aufnahme>();
  }
};

// Each case offers the folder "wahl" (a.txt, c.txt, unter/b.txt), changes it
// once the code is shown, and the receive must end with only the listed
// regular files that are still what was listed.
TEST_F(Angeboten, NurDieGelistetenDateienKommenAn) {
  struct Fall {
    const char* name;
    std::function<void(const fs::path& wahl, const fs::path& aussen)> tauschen;
    std::vector<std::string> kommen;  // below "wahl" in the target folder
    std::uint32_t uebersprungen;
  };
  const Fall faelle[] = {
      {"Verweis statt Datei",
       [](const fs::path& w, const fs::path& x) {
         fs::remove(w / "a.txt");
         fs::create_symlink(x / "a.txt", w / "a.txt");
       },
       {"c.txt", "unter/b.txt"}, 1},
      {"FIFO statt Datei",
       [](const fs::path& w, const fs::path&) {
         fs::remove(w / "a.txt");
         ASSERT_EQ(::mkfifo((w / "a.txt").c_str(), 0600), 0);
       },
       {"c.txt", "unter/b.txt"}, 1},
      {"Verweis statt Ordner",
       [](const fs::path& w, const fs::path& x) {
         fs::remove_all(w / "unter");
         fs::create_directory_symlink(x, w / "unter");
       },
       {"a.txt", "c.txt"}, 1},
      {"gewaehlter Ordner durch Verweis ersetzt",
       [](const fs::path& w, const fs::path& x) {
         fs::remove_all(w);
         fs::create_directory_symlink(x, w);
       },
       {}, 3},
      {"andere Datei an ihrem Platz",
       [](const fs::path& w, const fs::path& x) {
         fs::copy_file(x / "a.txt", w / "a.neu");
         fs::rename(w / "a.neu", w / "a.txt");
       },
       {"c.txt", "unter/b.txt"}, 1},
  };
  int nr = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    neu_aufnehmen();
    const fs::path q = quelle.pfad() / std::to_string(nr), z = ziel.pfad() / std::to_string(nr);
    ++nr;
    const fs::path wahl = q / "wahl", aussen = q / "aussen";
    schreiben(wahl / "a.txt", "alpha");
    schreiben(wahl / "c.txt", "gamma");
    schreiben(wahl / "unter" / "b.txt", "beta");
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) schreiben(aussen / n, std::string(GEHEIM));
    fs::create_directories(z);

    anbieten_und_verbinden({wahl});
    f.tauschen(wahl, aussen);
    ASSERT_EQ(annehmen(z), Antwort::nichts());
    auto ende = empfaenger_melder->empfang_ende();
    ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>())
        << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "keine Meldung");
    const auto& fertig = *ende->als<EmpfangsEreignis::Fertig>();

    EXPECT_FALSE(geheimnis_angekommen(z));
    std::vector<std::string> angekommen;
    for (const auto& e : fs::recursive_directory_iterator(z))
      if (!e.is_directory()) angekommen.push_back(fs::relative(e.path(), z / "wahl").generic_string());
    std::sort(angekommen.begin(), angekommen.end());
    EXPECT_EQ(angekommen, f.kommen);
    EXPECT_EQ(fertig.uebersprungen, f.uebersprungen);
    for (const auto& k : f.kommen) EXPECT_EQ(lesen(z / "wahl" / k), lesen(q / "wahl" / k)) << k;

    // The sender is done too, and no thread of it waits on a FIFO.
    auto gesendet = sender_melder->sende_ende();
    ASSERT_TRUE(gesendet && std::holds_alternative<SendeEreignis::Fertig>(gesendet->wert));
    if (fs::is_fifo(fs::symlink_status(wahl / "a.txt"))) {
      EXPECT_TRUE(niemand_liest(wahl / "a.txt"));
    }
  }
}

// A sender that offers 10 bytes and answers with 20 MiB: the receiver takes
// none of it, skips the file and ends.
TEST_F(Angeboten, LaengererKoerperAlsAngebotenWirdAbgelehnt) {
  constexpr std::uint64_t ANGEBOTEN = 10, GESENDET = 20u << 20;
  const auto code = code::code_erzeugen();
  bool abgebrochen = false;
  // The empty text when all went as the receiver made it go.
  auto boese = [&]() -> asio::awaitable<std::string> {
    const netz::Geheimschluessel schluessel(code::codeschluessel_ableiten(code.kennung).saat());
    const std::vector<std::string_view> code_alpn{netz::ALPN_CODE};
    auto e = co_await netz::endpunkt_binden(schluessel, code_alpn);
    if (!e) co_return e.fehler().beschreibung();
    co_await e->online();
    bereit.set_value();
    auto schritte = [&]() -> asio::awaitable<Ergebnis<bool>> {
      auto eingehend = co_await e->annehmen();
      if (!eingehend) co_return Fehler::text("kein Empfaenger");
      auto v = co_await eingehend->annehmen();
      if (!v) co_return std::move(v).fehler();
      auto steuer = co_await v->strom_annehmen();
      if (!steuer) co_return std::move(steuer).fehler();
      if (auto h = co_await proto::nachricht_lesen(steuer->empfangen); !h) co_return std::move(h).fehler();
      const Nachricht angebot = Nachricht::Angebot{"Boese", {{"a.txt", ANGEBOTEN}}, ANGEBOTEN};
      if (auto w = co_await proto::nachricht_schreiben(steuer->senden, angebot); !w) co_return std::move(w).fehler();
      if (auto a = co_await proto::nachricht_lesen(steuer->empfangen); !a) co_return std::move(a).fehler();
      auto s = co_await v->strom_annehmen();
      if (!s) co_return std::move(s).fehler();
      if (auto h = co_await proto::nachricht_lesen(s->empfangen); !h) co_return std::move(h).fehler();
      auto kopf = proto::rahmen_bilden(Nachricht::Datei{GESENDET, 0});
      std::vector<std::uint8_t> alles(kopf->begin(), kopf->end());
      alles.resize(alles.size() + GESENDET + 32, 'x');
      // The receiver stops the stream: the write fails before all went out.
      abgebrochen = !co_await s->senden.alles_schreiben(alles);
      auto fertig = co_await proto::nachricht_lesen(steuer->empfangen);
      v->schliessen(0, "ende");
      if (!fertig || !fertig->ist<Nachricht::Fertig>()) co_return Fehler::text("kein fertig");
      co_return true;
    };
    auto r = co_await mit_frist(fennik::test::GEDULD, schritte());
    co_await e->schliessen();
    co_return r ? std::string() : r.fehler().beschreibung();
  };
  auto ausgang = asio::co_spawn(laufzeit.ausfuehrer(), boese(), asio::use_future);
  bereit.get_future().wait();

  auto v = verbinden(code::code_anzeigen(code));
  ASSERT_TRUE(v.ok) << v.text;
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>())
      << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "keine Meldung");
  EXPECT_EQ(ende->als<EmpfangsEreignis::Fertig>()->uebersprungen, 1u);
  EXPECT_EQ(ausgang.get(), "");
  EXPECT_TRUE(abgebrochen) << "the whole body went out";
  // Nothing of it was written.
  EXPECT_TRUE(fs::is_empty(ziel.pfad()));
}

}  // namespace
}  // namespace fennik::app::test
