#pragma once
// Two computers in one process for the quick transfer: each a real service
// with its own data folder and its own application state; a recording shell
// for the status reports; small file helpers.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../dienst/hilfe.h"
#include "main/befehle.h"
#include "main/zustand.h"
#include "plattform/laufzeit/laufzeit.h"
#include "proto/json.h"

namespace fennik::app::test {

using dienst::test::Rechner;
using dienst::test::TempOrdner;
using schnell::EmpfangsEreignis;
using code::EndeGrund;
using schnell::SendeEreignis;

// Records every report.
class Aufnahme : public Anwendung {
 public:
  void senden_melden(std::uint64_t sendung, SendeEreignis e) override {
    std::lock_guard s(m_);
    sende_nummern_.push_back(sendung);
    senden_.push_back(std::move(e));
    cv_.notify_all();
  }
  void empfangen_melden(std::uint64_t, const std::string& absender, EmpfangsEreignis e) override {
    std::lock_guard s(m_);
    absender_ = absender;
    empfangen_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::vector<SendeEreignis> senden() {
    std::lock_guard s(m_);
    return senden_;
  }
  // The number each send report carried, in order.
  std::vector<std::uint64_t> sende_nummern() {
    std::lock_guard s(m_);
    return sende_nummern_;
  }
  std::vector<EmpfangsEreignis> empfangen() {
    std::lock_guard s(m_);
    return empfangen_;
  }
  std::string absender() {
    std::lock_guard s(m_);
    return absender_;
  }

  // The final receive report (Fertig or Ende), waited for at most `frist`.
  std::optional<EmpfangsEreignis> empfang_ende(std::chrono::seconds frist = fennik::test::GEDULD) {
    std::unique_lock s(m_);
    std::optional<EmpfangsEreignis> r;
    cv_.wait_for(s, frist, [&] {
      for (const auto& e : empfangen_)
        if (e.als<EmpfangsEreignis::Fertig>() || e.als<EmpfangsEreignis::Ende>()) r = e;
      return r.has_value();
    });
    return r;
  }
  std::optional<SendeEreignis> sende_ende(std::chrono::seconds frist = fennik::test::GEDULD) {
    std::unique_lock s(m_);
    std::optional<SendeEreignis> r;
    cv_.wait_for(s, frist, [&] {
      for (const auto& e : senden_)
        if (std::holds_alternative<SendeEreignis::Fertig>(e.wert) || std::holds_alternative<SendeEreignis::Ende>(e.wert))
          r = e;
      return r.has_value();
    });
    return r;
  }
  // Whether a progress report with bytes in it has come.
  bool fortschritt_gesehen() {
    std::lock_guard s(m_);
    for (const auto& e : empfangen_)
      if (auto* l = e.als<EmpfangsEreignis::Laeuft>(); l && l->f.fertig > 0) return true;
    return false;
  }
  int empfang_enden() {
    std::lock_guard s(m_);
    int n = 0;
    for (const auto& e : empfangen_) n += e.als<EmpfangsEreignis::Fertig>() || e.als<EmpfangsEreignis::Ende>();
    return n;
  }
  int sende_enden() {
    std::lock_guard s(m_);
    int n = 0;
    for (const auto& e : senden_)
      n += std::holds_alternative<SendeEreignis::Fertig>(e.wert) || std::holds_alternative<SendeEreignis::Ende>(e.wert);
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SendeEreignis> senden_;
  std::vector<std::uint64_t> sende_nummern_;
  std::vector<EmpfangsEreignis> empfangen_;
  std::string absender_;
};

// The bytes done after each written piece, as the receive's seam saw them.
struct Stueckstaende {
  void dazu(std::uint64_t n) {
    std::lock_guard s(m);
    werte.push_back(n);
  }
  std::vector<std::uint64_t> kopie() {
    std::lock_guard s(m);
    return werte;
  }
  std::mutex m;
  std::vector<std::uint64_t> werte;
};

inline std::optional<EndeGrund> endegrund(const std::optional<EmpfangsEreignis>& e) {
  if (!e) return std::nullopt;
  if (auto* x = e->als<EmpfangsEreignis::Ende>()) return x->grund;
  return std::nullopt;
}
inline std::optional<EndeGrund> endegrund(const std::optional<SendeEreignis>& e) {
  if (!e) return std::nullopt;
  if (auto* x = std::get_if<SendeEreignis::Ende>(&e->wert)) return x->grund;
  return std::nullopt;
}

inline void schreiben(const std::filesystem::path& p, const std::string& inhalt) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << inhalt;
}
inline std::string lesen(const std::filesystem::path& p) {
  std::ifstream d(p, std::ios::binary);
  std::ostringstream s;
  s << d.rdbuf();
  return s.str();
}
inline std::string muster(std::size_t n, unsigned saat) {
  std::string d(n, '\0');
  std::uint32_t x = saat;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return d;
}
// A file of `n` zero bytes that takes no room on the sending disk.
inline void duenn_anlegen(const std::filesystem::path& p, std::uint64_t n) {
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary); }
  std::filesystem::resize_file(p, n);
}

inline std::string json_text(const std::string& json, const std::string& schluessel) {
  auto w = proto::json::lesen(json);
  if (!w) return {};
  for (auto& [k, v] : w->objekt)
    if (k == schluessel) return v.text;
  return {};
}

inline std::string pfade_json(const std::vector<std::filesystem::path>& pfade) {
  std::string j = "{\"pfade\":[";
  for (std::size_t i = 0; i < pfade.size(); ++i) {
    if (i) j += ',';
    proto::json::text_schreiben(j, pfade[i].string());
  }
  return j + "]}";
}
inline std::string code_json(const std::string& code) {
  std::string j = "{\"code\":";
  proto::json::text_schreiben(j, code);
  return j + "}";
}
inline std::string ordner_json(const std::filesystem::path& p) {
  std::string j = "{\"ordner\":";
  proto::json::text_schreiben(j, p.string());
  return j + "}";
}

// A sending and a receiving computer, each with its application state; the
// address records go to a folder of this test only.
class ZweiRechner : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
    laufzeit.starten();
    sender_rechner.emplace(laufzeit, "Sender");
    empfaenger_rechner.emplace(laufzeit, "Empfänger");
    sender_rechner->starten();
    empfaenger_rechner->starten();
    sender.emplace(sender_rechner->dienst);
    empfaenger.emplace(empfaenger_rechner->dienst);
  }
  void TearDown() override {
    (void)senden_beenden(*sender);
    (void)empfangen_abbrechen(*empfaenger);
    // Let the tasks end and close their endpoints before the run time goes:
    // a task still waiting in the endpoint then would be left behind.
    if (!sender_melder->senden().empty()) (void)sender_melder->sende_ende(std::chrono::seconds(15));
    if (!empfaenger_melder->empfangen().empty()) (void)empfaenger_melder->empfang_ende(std::chrono::seconds(15));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sender.reset();
    empfaenger.reset();
    sender_rechner.reset();
    empfaenger_rechner.reset();
  }

  Antwort starten(const std::vector<std::filesystem::path>& pfade) {
    return laufzeit.blockierend_ausfuehren(senden_starten(*sender, sender_melder, pfade_json(pfade)));
  }
  Antwort verbinden(const std::string& code) {
    return laufzeit.blockierend_ausfuehren(empfangen_verbinden(*empfaenger, code_json(code)));
  }
  Antwort annehmen(const std::filesystem::path& ordner) {
    return laufzeit.blockierend_ausfuehren(empfangen_annehmen(*empfaenger, empfaenger_melder, ordner_json(ordner)));
  }
  // Offers `pfade` and connects to the offer; the code's display form.
  std::string anbieten_und_verbinden(const std::vector<std::filesystem::path>& pfade) {
    auto s = starten(pfade);
    EXPECT_TRUE(s.ok) << s.text;
    const std::string code = json_text(s.text, "code");
    auto v = verbinden(code);
    EXPECT_TRUE(v.ok) << v.text;
    return code;
  }

  std::shared_ptr<schnell::EmpfangsSitzung> empfangssitzung() {
    std::lock_guard sperre(empfaenger->empfang_sperre);
    return empfaenger->empfang;
  }
  // Before the offer connected to is accepted: `tun` runs once on the receive
  // task, right after the first progress report with bytes in it, before the
  // next piece is read. Progress is reported at most once a rate interval, so
  // until that report each written piece is held for one interval: the report
  // comes with the second piece however fast the machine is. Every piece's
  // bytes done go to `staende`.
  void nach_erstem_fortschritt(std::function<void()> tun) {
    auto sitzung = empfangssitzung();
    ASSERT_TRUE(sitzung);
    sitzung->nach_stueck = [melder = empfaenger_melder, staende = staende, tun = std::move(tun),
                            erst = std::make_shared<std::once_flag>()](std::uint64_t fertig) {
      staende->dazu(fertig);
      if (!melder->fortschritt_gesehen()) {
        std::this_thread::sleep_for(schnell::MESSABSTAND);
        return;
      }
      std::call_once(*erst, tun);
    };
  }
  // Before the offer connected to is accepted: only records into `staende`.
  void staende_aufzeichnen() {
    auto sitzung = empfangssitzung();
    ASSERT_TRUE(sitzung);
    sitzung->nach_stueck = [staende = staende](std::uint64_t fertig) { staende->dazu(fertig); };
  }
  // Closes the receiver's connection as a lost one would be (not an abort).
  void leitung_kappen() {
    auto sitzung = empfangssitzung();
    std::lock_guard sperre(sitzung->leitung_sperre);
    sitzung->leitung.schliessen(0, "weg");
  }

  TempOrdner adressen;
  plattform::laufzeit::Laufzeit laufzeit{4, 4};
  std::optional<Rechner> sender_rechner, empfaenger_rechner;
  std::optional<Zustand> sender, empfaenger;
  std::shared_ptr<Aufnahme> sender_melder = std::make_shared<Aufnahme>();
  std::shared_ptr<Aufnahme> empfaenger_melder = std::make_shared<Aufnahme>();
  std::shared_ptr<Stueckstaende> staende = std::make_shared<Stueckstaende>();
  TempOrdner quelle, ziel;
};

}  // namespace fennik::app::test
