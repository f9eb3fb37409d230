#pragma once
// Two real services on loopback that share one folder: Anna and Berta, each
// with her own data folder and her own copy of the folder.  The trash is a
// test trash under the test's own XDG_DATA_HOME.

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "../dienst/ordner_hilfe.h"
#include "dienst/zustandszugriffe.h"

namespace fennik::dienst::test {

namespace fs = std::filesystem;

inline const std::string ORDNER = std::string(24, 'f');

// For code on the services' run time: polls `bedingung`; false after GEDULD.
inline asio::awaitable<bool> abwarten(std::function<bool()> bedingung) {
  asio::steady_timer uhr(co_await asio::this_coro::executor);
  const auto ende = std::chrono::steady_clock::now() + fennik::test::GEDULD;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) co_return false;
    uhr.expires_after(std::chrono::milliseconds(10));
    co_await uhr.async_wait(asio::use_awaitable);
  }
  co_return true;
}

class Abgleich : public OrdnerTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", xdg.pfad().c_str(), 1);
    OrdnerTest::SetUp();
    id_a = a.schluessel_setzen();
    id_b = b.schluessel_setzen();
    fs::create_directories(wurzel_a);
    fs::create_directories(wurzel_b);
  }

  // Pairs the two and shares the folder; both start at once.
  void starten(bool pausiert = false) {
    a.einstellungen_aendern([&](Speicher& s) {
      s.partner.push_back(Partner{id_b, "Berta", std::nullopt});
      s.ordner.push_back(OrdnerEinst{ORDNER, "Geteilt", wurzel_a, {id_b}, pausiert, {}});
    });
    b.einstellungen_aendern([&](Speicher& s) {
      s.partner.push_back(Partner{id_a, "Anna", std::nullopt});
      s.ordner.push_back(OrdnerEinst{ORDNER, "Geteilt", wurzel_b, {id_a}, pausiert, {}});
    });
    a.starten();
    b.starten();
  }

  std::shared_ptr<OrdnerArbeiter> arbeiter(Rechner& r) { return arbeiter_finden(*r.dienst, ORDNER); }

  // Path → hash (empty for a tombstone) of a side's manifest.
  std::map<std::string, std::string> stand_von(Rechner& r) {
    auto w = arbeiter(r);
    std::lock_guard sperre(w->manifest_sperre);
    std::map<std::string, std::string> m;
    for (const auto& [p, e] : w->manifest) m[p] = e.hash.value_or("");
    return m;
  }
  // Both manifests agree and no session runs.
  bool einig() {
    auto laeuft = [&](Rechner& r) {
      auto w = arbeiter(r);
      std::lock_guard sperre(w->stand_sperre);
      return w->stand.laeuft.has_value();
    };
    return !laeuft(a) && !laeuft(b) && stand_von(a) == stand_von(b);
  }
  // The content of a file, or none when there is none.
  static std::optional<std::string> inhalt(const fs::path& p) {
    std::error_code e;
    if (!fs::is_regular_file(fs::symlink_status(p, e))) return std::nullopt;
    return datei_text(p);
  }
  // A file dated `alter` back: old enough to be hashed at the next rescan.
  static void schreiben(const fs::path& p, std::string_view text, std::chrono::seconds alter = std::chrono::minutes(10)) {
    datei_anlegen(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - alter);
  }
  std::vector<Aktivitaet> verlauf(Rechner& r) {
    auto w = arbeiter(r);
    std::lock_guard sperre(w->stand_sperre);
    return {w->stand.verlauf.begin(), w->stand.verlauf.end()};
  }
  static std::vector<std::string> namen_in(const fs::path& ordner) {
    std::vector<std::string> n;
    std::error_code e;
    for (const auto& d : fs::directory_iterator(ordner, e)) n.push_back(d.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  fs::path papierkorb() const { return xdg.pfad() / "Trash" / "files"; }
  // Both change `rel` while their folders are paused: Anna's older, Berta's newer.
  void beide_aendern(const fs::path& rel, std::string_view anna, std::string_view berta) {
    ordnerpause_setzen(*a.dienst, ORDNER, true);
    ordnerpause_setzen(*b.dienst, ORDNER, true);
    schreiben(wurzel_a / rel, anna, std::chrono::minutes(4));
    schreiben(wurzel_b / rel, berta, std::chrono::minutes(2));
    ordnerpause_setzen(*a.dienst, ORDNER, false);
    ordnerpause_setzen(*b.dienst, ORDNER, false);
  }
  // The names in `ordner` of conflict copies that keep a version of Anna's.
  static std::vector<std::string> kopien_von_anna(const fs::path& ordner) {
    std::vector<std::string> k;
    for (const auto& n : namen_in(ordner))
      if (n.find(" (Konflikt \xE2\x80\x93 Anna, ") != std::string::npos) k.push_back(n);
    return k;
  }
  std::vector<Blockiert> blockiert(Rechner& r) {
    auto w = arbeiter(r);
    std::lock_guard sperre(w->stand_sperre);
    return w->stand.blockiert;
  }

  TempOrdner xdg;
  Rechner b{laufzeit, "Berta"};
  std::string id_a, id_b;
  fs::path wurzel_a = platz.pfad() / "anna";
  const fs::path wurzel_b = platz.pfad() / "berta";
};

}  // namespace fennik::dienst::test
