#pragma once
// What the program tells its user unasked: the five events to the page, the
// desktop notifications and the view task.
//
//   Schalenanwendung   reports of a quick send and receive (Anwendung) and of
//                      a pairing (Koppelanwendung), over the shell
//   FensterMelder      the service's notifier: marks the view changed, hints
//   ansicht_runde      one round of the view task: swap the flag, push a view
//   ansicht_melden     the view task: a round every 350 ms
//   *_nutzlast         the event payloads
//   groesse_formatieren  a byte count for notification texts

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "dienst/melder.h"
#include "kopplung/koppelmelder.h"
#include "main/befehle.h"
#include "main/koppeln_befehle.h"
#include "main/texte.h"
#include "plattform/schale/schale.h"
#include "schnell/empfangen.h"
#include "schnell/sendeereignis.h"

namespace fennik::app {

struct Programm;

class Schalenanwendung final : public Anwendung, public Koppelanwendung {
 public:
  explicit Schalenanwendung(plattform::schale::Schale& schale) : schale_(schale) {}

  void senden_melden(std::uint64_t sendung, schnell::SendeEreignis ereignis) override;
  void empfangen_melden(std::uint64_t empfang, const std::string& absender,
                        schnell::EmpfangsEreignis ereignis) override;

  void koppeln_melden(std::uint64_t versuch, kopplung::KoppelEreignis ereignis) override;

 private:
  plattform::schale::Schale& schale_;
};

class FensterMelder final : public dienst::Melder {
 public:
  FensterMelder(plattform::schale::Schale& schale, std::shared_ptr<std::atomic<bool>> ansicht_geaendert)
      : schale_(schale), ansicht_geaendert_(std::move(ansicht_geaendert)) {}
  void aenderung_melden() override;
  void hinweis_melden(dienst::Hinweis hinweis) override;

 private:
  plattform::schale::Schale& schale_;
  std::shared_ptr<std::atomic<bool>> ansicht_geaendert_;
};

// With a number, it follows "art" as "sendung" or "empfang".
std::string sendeereignis_nutzlast(const schnell::SendeEreignis& ereignis,
                                   std::optional<std::uint64_t> sendung = std::nullopt);
std::string empfangsereignis_nutzlast(const schnell::EmpfangsEreignis& ereignis,
                                      std::optional<std::uint64_t> empfang = std::nullopt);
std::string hinweis_nutzlast(const dienst::Hinweis& hinweis);
// With a number, it comes last as "versuch".
std::string koppelereignis_nutzlast(const kopplung::KoppelEreignis& ereignis,
                                    std::optional<std::uint64_t> versuch = std::nullopt);

// The notification (title, text) of a pairing event: a question while the
// window "main" is hidden (`sichtbar` false) gets one, nothing else does.
std::optional<std::pair<std::string, std::string>> koppelnachricht(
    const kopplung::KoppelEreignis& ereignis, std::optional<bool> sichtbar,
    bool englisch = ENGLISCH.load(std::memory_order_relaxed));

// Swaps the flag for false; when it was set, builds the view and sends it.
// True when a view went out.
bool ansicht_runde(std::atomic<bool>& geaendert, const std::function<std::string()>& bauen,
                   const std::function<void(std::string)>& senden);
asio::awaitable<void> ansicht_melden(Programm& programm);

// "0 B", "1,5 KB", "2,5 GB" (a point in English).
std::string groesse_formatieren(std::uint64_t bytes);

// The notification texts at the end of a send and of a receive: what
// arrived, and how many files were skipped and why.
std::string sendetext(const schnell::SendeEreignis::Fertig& fertig);
std::string empfangstext(std::string_view absender, const schnell::EmpfangsEreignis::Fertig& fertig);

}  // namespace fennik::app
