#pragma once
// One computer as a pairing sees it: a real service (dienst/hilfe.h), a
// recording shell side and its own two slots.  The recorder keeps the
// events and notifications as the application makes them for the page.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dienst/hilfe.h"
#include "kopplung/koppelmelder.h"
#include "kopplung/koppeln.h"
#include "main/ereignisse.h"
#include "main/koppeln_befehle.h"

namespace fennik::kopplung::test {

using dienst::test::warten_bis;

// Both sides of the shell: the pairing's own (without a number) and the
// pairing commands' (with the pairing's number).
class AufzeichnenderKoppelMelder : public KoppelMelder, public app::Koppelanwendung {
 public:
  void koppeln_melden(KoppelEreignis ereignis) override { aufzeichnen(ereignis, std::nullopt); }
  void koppeln_melden(std::uint64_t versuch, KoppelEreignis ereignis) override { aufzeichnen(ereignis, versuch); }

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
  void aufzeichnen(const KoppelEreignis& ereignis, std::optional<std::uint64_t> versuch) {
    auto inhalt = nlohmann::json::parse(app::koppelereignis_nutzlast(ereignis, versuch));
    auto nachricht = app::koppelnachricht(ereignis, sichtbar.load(), englisch_an.load());
    std::lock_guard sperre(m_);
    ereignisse_.push_back(std::move(inhalt));
    if (nachricht) nachrichten_.push_back(std::move(*nachricht));
  }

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
