// A quick send between two computers of one local network (two namespaces on
// one bridge, finding each other by multicast) whose network fails in the
// middle: the sender's address changes, or its link is down for a while. The
// receive is held at a third of the file while the network is cut; both
// sides report the interruption soon after, and once the network is back the
// send goes on where it was and ends byte for byte.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hilfe.h"
#include "code/endegrund.h"
#include "tests/auslassen.h"
#include "tests/netzwelt/welt.h"

namespace fennik::app::test {
namespace {

using namespace std::chrono_literals;
using fennik::test::Welt;

// Much less than the idle timeout of two minutes, which was all there was.
constexpr auto BALD = 60s;

asio::ip::address_v4 adresse(int i) { return asio::ip::make_address_v4("198.18.0." + std::to_string(i)); }

// One computer of the local network: a run time in its namespace, a service
// for the state, the quick send bound to find and be found by multicast only.
struct Nachbar {
  Nachbar(const std::string& namensraum, const std::string& name) : ns(namensraum) {
    fennik::test::im(ns, [&] { laufzeit.starten(); });
    rechner.emplace(laufzeit, name);
    rechner->bindung.entdeckung.ordner = std::string();
    rechner->bindung.entdeckung.ohne_dht = true;
    rechner->starten();
    zustand.emplace(rechner->dienst);
    plattform::quic::Bindeoptionen o;
    o.entdeckung.nur_loopback = false;
    o.entdeckung.ordner = std::string();
    o.entdeckung.ohne_dht = true;
    o.portweiterleitung = false;
    zustand->bindung = o;
  }
  ~Nachbar() {
    (void)senden_beenden(*zustand);
    (void)empfangen_abbrechen(*zustand);
    if (!melder->senden().empty()) (void)melder->sende_ende(15s);
    if (!melder->empfangen().empty()) (void)melder->empfang_ende(15s);
    for (auto& e : endpunkte) laufzeit.blockierend_ausfuehren(e.schliessen());
    zustand.reset();
    rechner.reset();
  }
  std::shared_ptr<schnell::SendeSitzung> sendung() {
    std::lock_guard s(zustand->sendung_sperre);
    return zustand->sendung;
  }
  std::shared_ptr<schnell::EmpfangsSitzung> empfang() {
    std::lock_guard s(zustand->empfang_sperre);
    return zustand->empfang;
  }

  std::string ns;
  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  std::optional<Rechner> rechner;
  std::optional<Zustand> zustand;
  std::shared_ptr<Aufnahme> melder = std::make_shared<Aufnahme>();
  std::vector<netz::Endpunkt> endpunkte;
};

// Holds the receive once `ab` bytes are there, until the test lets it go.
struct Halt {
  explicit Halt(std::uint64_t grenze) : ab(grenze) {}
  void stueck(std::uint64_t n) {
    std::unique_lock l(m);
    if (gehalten || n < ab) return;
    gehalten = true;
    cv.notify_all();
    cv.wait(l, [&] { return weiter; });
  }
  bool abwarten() {
    std::unique_lock l(m);
    return cv.wait_for(l, fennik::test::GEDULD, [&] { return gehalten; });
  }
  void loslassen() {
    std::lock_guard l(m);
    weiter = true;
    cv.notify_all();
  }
  const std::uint64_t ab;
  std::mutex m;
  std::condition_variable cv;
  bool gehalten = false;
  bool weiter = false;
};

template <class E>
bool ereignis_da(const std::vector<E>& liste, const std::function<bool(const E&)>& passt) {
  for (const auto& e : liste)
    if (passt(e)) return true;
  return false;
}

// The reports after the first interruption: bytes moving again (progress
// reports are at most four a second, so the rest may come with the end).
bool empfang_laeuft_wieder(const std::vector<EmpfangsEreignis>& liste) {
  bool unterbrochen = false;
  for (const auto& e : liste) {
    if (e.als<EmpfangsEreignis::Unterbrochen>()) unterbrochen = true;
    if (auto* l = e.als<EmpfangsEreignis::Laeuft>(); unterbrochen && l && l->f.fertig > 0) return true;
    if (unterbrochen && e.als<EmpfangsEreignis::Fertig>()) return true;
  }
  return false;
}
bool senden_laeuft_wieder(const std::vector<SendeEreignis>& liste) {
  bool unterbrochen = false;
  for (const auto& e : liste) {
    if (std::holds_alternative<SendeEreignis::Unterbrochen>(e.wert)) unterbrochen = true;
    if (auto* l = std::get_if<SendeEreignis::Laeuft>(&e.wert); unterbrochen && l && l->f.fertig > 0) return true;
    if (unterbrochen && std::holds_alternative<SendeEreignis::Fertig>(e.wert)) return true;
  }
  return false;
}

struct Ausfall {
  const char* name;
  // What happens to the sender's network while the receive is held; then,
  // once both sides reported the interruption, what brings it back.
  std::function<void(const std::string& ns)> schnitt;
  std::chrono::seconds dauer;  // of the cut, counted from its start
  std::function<void(const std::string& ns)> rueckkehr;
};

void PrintTo(const Ausfall& a, std::ostream* os) { *os << a.name; }

void ip(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), "ip");
  fennik::test::ausfuehren(ns, argv);
}

const std::vector<Ausfall>& ausfaelle() {
  static const std::vector<Ausfall> liste{
      {"NeueAdresseDesSenders",
       [](const std::string& ns) {
         ip(ns, {"addr", "add", adresse(60).to_string() + "/24", "dev", "eth"});
         ip(ns, {"addr", "del", adresse(50).to_string() + "/24", "dev", "eth"});
       },
       0s, [](const std::string&) {}},
      {"ZehnSekundenOhneNetz", [](const std::string& ns) { ip(ns, {"link", "set", "eth", "down"}); }, 10s,
       [](const std::string& ns) { ip(ns, {"link", "set", "eth", "up"}); }},
      {"NeunzigSekundenOhneNetz", [](const std::string& ns) { ip(ns, {"link", "set", "eth", "down"}); }, 90s,
       [](const std::string& ns) { ip(ns, {"link", "set", "eth", "up"}); }},
  };
  return liste;
}

class Wiederkehr : public ::testing::TestWithParam<Ausfall> {};

TEST_P(Wiederkehr, SendungGehtWeiterUndKommtGanzAn) {
  const Ausfall& ausfall = GetParam();
  std::string grund;
  auto welt = Welt::bauen({}, grund);
  if (!welt) FENNIK_AUSLASSEN() << grund;
  const auto ns_sender = welt->nachbar_bauen(adresse(50));
  const auto ns_empfaenger = welt->nachbar_bauen(adresse(51));
  Nachbar sender(ns_sender, "Sender");
  Nachbar empfaenger(ns_empfaenger, "Empfänger");
  TempOrdner quelle, ziel;
  const auto inhalt = muster((64u << 20) + 4321, 16);
  schreiben(quelle.pfad() / "gross.bin", inhalt);

  auto s = sender.laufzeit.blockierend_ausfuehren(
      senden_starten(*sender.zustand, sender.melder, pfade_json({quelle.pfad() / "gross.bin"})));
  ASSERT_TRUE(s.ok) << s.text;
  auto sendung = sender.sendung();
  ASSERT_TRUE(sendung);
  sender.endpunkte.push_back(sendung->endpunkt);
  auto v = empfaenger.laufzeit.blockierend_ausfuehren(
      empfangen_verbinden(*empfaenger.zustand, code_json(json_text(s.text, "code"))));
  ASSERT_TRUE(v.ok) << v.text;
  auto empfang = empfaenger.empfang();
  ASSERT_TRUE(empfang);
  empfaenger.endpunkte.push_back(empfang->endpunkt);
  auto halt = std::make_shared<Halt>(inhalt.size() / 3);
  empfang->nach_stueck = [halt](std::uint64_t n) { halt->stueck(n); };
  ASSERT_EQ(empfaenger.laufzeit.blockierend_ausfuehren(
                empfangen_annehmen(*empfaenger.zustand, empfaenger.melder, ordner_json(ziel.pfad()))),
            Antwort::nichts());

  ASSERT_TRUE(halt->abwarten());
  const auto schnitt = std::chrono::steady_clock::now();
  ausfall.schnitt(ns_sender);
  halt->loslassen();

  // Both pages hear of it long before an idle timeout.
  EXPECT_TRUE(fennik::test::warten_bis(
      [&] {
        return ereignis_da<EmpfangsEreignis>(empfaenger.melder->empfangen(), [](const auto& e) {
          return e.template als<EmpfangsEreignis::Unterbrochen>() != nullptr;
        });
      },
      BALD));
  EXPECT_TRUE(fennik::test::warten_bis(
      [&] {
        return ereignis_da<SendeEreignis>(sender.melder->senden(), [](const auto& e) {
          return std::holds_alternative<SendeEreignis::Unterbrochen>(e.wert);
        });
      },
      BALD));
  std::this_thread::sleep_until(schnitt + ausfall.dauer);
  ausfall.rueckkehr(ns_sender);

  auto ende = empfaenger.melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>())
      << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "");
  EXPECT_EQ(ende->als<EmpfangsEreignis::Fertig>()->f.fertig, inhalt.size());
  const auto angekommen = lesen(ziel.pfad() / "gross.bin");
  EXPECT_EQ(angekommen.size(), inhalt.size());
  EXPECT_TRUE(angekommen == inhalt);
  auto gesendet = sender.melder->sende_ende();
  ASSERT_TRUE(gesendet && std::holds_alternative<SendeEreignis::Fertig>(gesendet->wert))
      << (endegrund(gesendet) ? code::endegrund_benennen(*endegrund(gesendet)) : "");
  // Running again after the return, on both sides.
  EXPECT_TRUE(empfang_laeuft_wieder(empfaenger.melder->empfangen()));
  EXPECT_TRUE(senden_laeuft_wieder(sender.melder->senden()));
}

INSTANTIATE_TEST_SUITE_P(Ausfaelle, Wiederkehr, ::testing::ValuesIn(ausfaelle()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennik::app::test
