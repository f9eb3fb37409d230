#pragma once
// The real receive of a quick send, as a user's receive runs: dials the offer
// by id, accepts, fetches everything with the receive task. `sekunden`: from
// the acceptance to the end of the receive task.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "netz/endpunktbindung.h"
#include "schnell/empfangen.h"

namespace fennik::bank {

// The receive session of a fetched offer, accepted, as the receive command
// leaves it for the receive task.
inline std::shared_ptr<schnell::EmpfangsSitzung> angenommene_sitzung(netz::Endpunkt ep, netz::Schluessel sender,
                                                                      std::string pruefung,
                                                                      schnell::GeholtesAngebot angebot) {
  auto sitzung = std::make_shared<schnell::EmpfangsSitzung>(std::move(ep), sender);
  sitzung->pruefung = std::move(pruefung);
  sitzung->eigener_name = "Bank";
  sitzung->dateien = std::move(angebot.angebot.dateien);
  sitzung->gesamt = angebot.angebot.gesamt;
  sitzung->leitung = std::move(angebot.verbindung);
  sitzung->steuerstrom = std::move(angebot.steuerstrom);
  sitzung->angenommen = true;
  return sitzung;
}

inline asio::awaitable<void> wirklich_empfangen(netz::Schluessel sender, std::string pruefung,
                                                std::filesystem::path ziel, plattform::quic::Bindeoptionen bindung,
                                                double& sekunden) {
  const std::vector<std::string_view> keine;
  auto ep = co_await netz::endpunkt_binden(std::nullopt, keine, std::move(bindung));
  if (!ep) throw std::runtime_error("binden");
  auto geholt = co_await schnell::angebot_holen(*ep, sender, pruefung, "Bank", false);
  auto* angebot = std::get_if<schnell::GeholtesAngebot>(&geholt);
  if (!angebot) throw std::runtime_error("angebot");
  auto sitzung = angenommene_sitzung(*ep, sender, pruefung, std::move(*angebot));
  bool gut = false;
  schnell::EmpfangsMelder melder = [&](schnell::EmpfangsEreignis e) {
    if (auto* f = e.als<schnell::EmpfangsEreignis::Fertig>()) gut = f->uebersprungen == 0;
  };
  const auto beginn = std::chrono::steady_clock::now();
  co_await schnell::empfangsaufgabe_ausfuehren(sitzung, ziel, melder);
  sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
  if (!gut) throw std::runtime_error("Empfang nicht fertig");
}

}  // namespace fennik::bank
