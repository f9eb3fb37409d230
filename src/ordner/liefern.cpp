/*
 * Answers the partner's requests for files while a session runs. An accept loop starts a detached
 * task for each new stream; the task reads one request, checks it against the manifest and sends
 * either the body or a reason for refusing. All tasks share one counter, which shows that the
 * partner is still working.
 */
#include "ordner/liefern.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "dienst/dienst.h"
#include "ordner/loeschen.h"
#include "ordner/wurzel.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"
#include "proto/rahmen.h"
#include "scan/scan.h"
#include "uebertragung/uebertragung.h"

namespace fennik::ordner {

using proto::Grund;
using proto::Nachricht;

asio::awaitable<void> anfragen_bedienen(netz::Verbindung verbindung, std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                        plattform::laufzeit::Abbruch halt, Lieferzaehler geliefert) {
  using namespace asio::experimental::awaitable_operators;
  const auto ausfuehrer = co_await asio::this_coro::executor;
  for (;;) {
    // A stop ends the accepting, but tasks already started are detached and run on by themselves.
    auto r = co_await (halt.warten() || verbindung.strom_annehmen());
    if (r.index() == 0) co_return;
    auto strom = std::move(std::get<1>(r));
    if (!strom) co_return;
    // Without captures, the arguments live in the task's own frame and outlast this function. The
    // separate strand lets several files go out side by side while each task stays serial.
    auto liefern = [](std::shared_ptr<dienst::OrdnerArbeiter> a, plattform::quic::Strom s,
                      Lieferzaehler z) -> asio::awaitable<void> {
      (void)co_await datei_liefern(std::move(a), std::move(s), std::move(z));
    };
    plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer), liefern(arbeiter, std::move(*strom), geliefert),
                                         "datei_liefern");
  }
}

asio::awaitable<Ergebnis<>> datei_liefern(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                          plattform::quic::Strom strom, Lieferzaehler geliefert) {
  strom.empfangen.stille_setzen(arbeiter->stille);
  auto nachricht = co_await proto::nachricht_lesen(strom.empfangen);
  if (!nachricht) co_return std::move(nachricht).fehler();
  // Counted before the type is checked, so even an unexpected message shows activity.
  ++*geliefert;
  const auto* hole = nachricht->als<Nachricht::Hole>();
  if (!hole) co_return Fehler::text("unerwartet");

  bool passt = false;
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    auto e = arbeiter->manifest.find(hole->pfad);
    // A deleted entry has no hash and does not match; neither does a file whose entry has changed
    // since the partner read the manifest.
    passt = e != arbeiter->manifest.end() && e->second.hash && *e->second.hash == hole->hash;
  }
  // An entry of the data folder may be left from before it was kept out.
  if (arbeiter->datenordner && scan::liegt_in(hole->pfad, *arbeiter->datenordner)) passt = false;
  const auto rel = relpfad_bilden(hole->pfad);

  // Sends the reason and finishes the stream. It captures locals by reference, so it must be
  // awaited within this function.
  auto antworten = [&](Grund g) -> asio::awaitable<Ergebnis<>> {
    const Nachricht antwort = Nachricht::Fehlt{g};
    if (auto r = co_await proto::nachricht_schreiben(strom.senden, antwort); !r) co_return r;
    co_return strom.senden.beenden();
  };
  if (!rel || !passt) co_return co_await antworten(Grund::Fehlt);

  // Opened beneath the root without links; without blocking on a FIFO that
  // may have taken the file's place.
  auto geoeffnet = co_await plattform::laufzeit::auf_pool([&]() -> Ergebnis<Fd> {
    auto wurzel = Wurzel::oeffnen(arbeiter->pfad);
    if (!wurzel) return std::move(wurzel).fehler();
    return Fd::lesen_oeffnen(wurzel->fd(), *rel);
  });
  if (!geoeffnet) {
    // A file that exists but cannot be read is reported as locked, which the partner can tell
    // apart from a missing one.
    const bool gesperrt = geoeffnet.fehler().hat_ioart(IoArt::KeinZugriff);
    co_return co_await antworten(gesperrt ? Grund::Gesperrt : Grund::Fehlt);
  }
  const uebertragung::Stueckmelder fortschritt = [geliefert](std::uint64_t n) { *geliefert += n; };
  if (auto r = co_await uebertragung::datei_senden(strom.senden, *geoeffnet, hole->ab, fortschritt); !r) co_return r;
  co_return strom.senden.beenden();
}

}  // namespace fennik::ordner
