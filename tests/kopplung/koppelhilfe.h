#pragma once
// One computer as a pairing sees it: a real service (dienst/hilfe.h), a
// recording shell side and its own two slots.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../dienst/hilfe.h"
#include "kopplung/koppelmelder.h"
#include "kopplung/koppeln.h"

namespace fennik::kopplung::test {

using dienst::test::warten_bis;

class AufzeichnenderKoppelMelder : public KoppelMelder {
 public:
  void koppeln_melden(nlohmann::json inhalt) override {
    std::lock_guard sperre(m_);
    ereignisse_.push_back(std::move(inhalt));
  }
  void benachrichtigen(std::string titel, std::string text) override {
    std::lock_guard sperre(m_);
    nachrichten_.emplace_back(std::move(titel), std::move(text));
  }
  std::optional<bool> fenster_sichtbar() override { return sichtbar.load(); }
  bool englisch() override { return englisch_an.load(); }

  std::vector<nlohmann::json> ereignisse() {
    std::lock_guard sperre(m_);
    return ereignisse_;
  }
  std::vector<std::pair<std::string, std::string>> nachrichten() {
    std::lock_guard sperre(m_);
    return nachrichten_;
  }
  void leeren() {
    std::lock_guard sperre(m_);
    ereignisse_.clear();
    nachrichten_.clear();
  }
  // The n-th event (from 0) whose "art" is `art`, once it has come.
  std::optional<nlohmann::json> warten_auf(const std::string& art, std::size_t n = 0) {
    std::optional<nlohmann::json> gefunden;
    warten_bis([&] {
      std::size_t gesehen = 0;
      for (const auto& e : ereignisse())
        if (e.value("art", "") == art && gesehen++ == n) {
          gefunden = e;
          return true;
        }
      return false;
    });
    return gefunden;
  }
  // "fertig", or the reason of "ende": how the n-th attempt ended.
  std::string ende(std::size_t n = 0) {
    std::optional<std::string> text;
    warten_bis([&] {
      std::size_t gesehen = 0;
      for (const auto& e : ereignisse()) {
        const auto art = e.value("art", "");
        if (art != "fertig" && art != "ende") continue;
        if (gesehen++ == n) {
          text = art == "fertig" ? "fertig" : e.value("grund", "?");
          return true;
        }
      }
      return false;
    });
    return text.value_or("(nichts)");
  }

  std::atomic<bool> sichtbar{true};
  std::atomic<bool> englisch_an{false};

 private:
  std::mutex m_;
  std::vector<nlohmann::json> ereignisse_;
  std::vector<std::pair<std::string, std::string>> nachrichten_;
};

struct Seite {
  Seite(plattform::laufzeit::Laufzeit& lz, std::string name) : rechner(lz, std::move(name)) {}

  dienst::test::Rechner rechner;
  std::shared_ptr<AufzeichnenderKoppelMelder> melder = std::make_shared<AufzeichnenderKoppelMelder>();
  std::shared_ptr<AntwortPlatz> platz = std::make_shared<AntwortPlatz>();
  std::shared_ptr<VersuchPlatz> versuch = std::make_shared<VersuchPlatz>();
};

}  // namespace fennik::kopplung::test
