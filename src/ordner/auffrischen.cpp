/*
 * Scans a shared folder on the pool against a copy of its manifest and carries the outcome back to
 * the worker. Manifest and status have separate locks, each held briefly and never across a
 * co_await. The manifest is replaced first, then saved if it differs, then counted.
 */
#include "ordner/auffrischen.h"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dienst/dienst.h"
#include "ordner/statusaenderungen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/laufzeit/schlafen.h"
#include "scan/scan.h"

namespace fennik::ordner {

asio::awaitable<std::optional<bool>> manifest_auffrischen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter) {
  scan::Eintraege kopie;
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    kopie = arbeiter->manifest;
  }
  struct Lauf {
    scan::Eintraege manifest;
    std::optional<scan::ScanErgebnis> ergebnis;
  };
  // Named, not a temporary of the co_await: g++ 12 destroys such lambdas twice.
  const auto pfad = arbeiter->pfad;
  const auto id = arbeiter->eigene_id;
  const auto ausgenommen = arbeiter->datenordner;
  auto scannen = [&] {
    auto ergebnis = scan::ordner_scannen(pfad, kopie, id, ausgenommen);
    // The scan must finish before the copy is moved out, as it works on that same object.
    return Lauf{std::move(kopie), std::move(ergebnis)};
  };
  auto lauf = co_await plattform::laufzeit::auf_pool(scannen);
  // Without a result from the pool nothing is known about the folder, so its status stays
  // untouched.
  if (!lauf) co_return std::nullopt;

  {
    std::lock_guard sperre(arbeiter->stand_sperre);
    arbeiter->stand.fehlt = !lauf->ergebnis.has_value();
  }
  if (!lauf->ergebnis) co_return std::nullopt;
  const auto& ergebnis = *lauf->ergebnis;
  {
    std::lock_guard sperre(arbeiter->stand_sperre);
    arbeiter->stand.gesperrt = ergebnis.gesperrt;
    arbeiter->stand.ausgelassen = ergebnis.ausgelassen;
    arbeiter->stand.ausgelassen_beispiele = ergebnis.ausgelassen_beispiele;
  }
  if (!ergebnis.zu_frisch.empty()) {
    // The executor first: g++ 12 mishandles temporaries beside a co_await.
    const auto ex = co_await asio::this_coro::executor;
    // Started on a strand of its own and not awaited, so the rescan returns without sitting out
    // the pause.
    plattform::laufzeit::aufgabe_starten(asio::make_strand(ex), neuscan_planen(arbeiter->wecker), "neuscan_planen");
  }
  const bool geaendert = !ergebnis.neu.empty() || !ergebnis.geaendert.empty() || !ergebnis.geloescht.empty();

  bool anders;
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    // Compared as a whole, apart from geaendert: the manifest can differ though no file was
    // reported new, changed or gone, and it must then still be stored.
    anders = arbeiter->manifest != lauf->manifest;
    if (anders) dienst::manifest_ersetzen(*arbeiter, std::move(lauf->manifest));
  }
  if (anders) dienst::zustand_speichern(*arbeiter);
  dienst::ordner_zaehlen(*arbeiter);
  co_return geaendert;
}

asio::awaitable<void> neuscan_planen(plattform::laufzeit::Wecker wecker) {
  co_await plattform::laufzeit::schlafen(NEUSCAN_PAUSE);
  wecker.wecken();
}

}  // namespace fennik::ordner
