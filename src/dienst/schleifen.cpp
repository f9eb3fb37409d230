/*
 * Takes in connections from partners and, in a second loop, contacts each known partner in turn.
 * While a loop waits it holds the service only weakly; it locks the pointer for the work and ends
 * when that fails or the cancellation fires. A round works on one copy of the settings, so no lock
 * is held while a partner is being spoken to.
 */
#include "dienst/schleifen.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dienst/ansprechen.h"
#include "dienst/gruss.h"
#include "dienst/zustandszugriffe.h"
#include "plattform/laufzeit/aufgabe.h"

namespace fennik::dienst {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> verbindungen_annehmen(std::weak_ptr<Dienst> schwach, netz::Endpunkt endpunkt,
                                            plattform::laufzeit::Abbruch abschaltung) {
  for (;;) {
    auto ereignis = co_await (abschaltung.warten() || endpunkt.annehmen());
    if (ereignis.index() == 0) co_return;
    auto eingehend = std::get<1>(std::move(ereignis));
    if (!eingehend) co_return;  // the endpoint is closed
    auto dienst = schwach.lock();
    if (!dienst) co_return;
    // Copied out first, because the call below moves `dienst` away and the order in which its
    // arguments are evaluated is not fixed.
    const auto ausfuehrer = dienst->ausfuehrer;
    plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer),
                                         gruss_beantworten(std::move(dienst), std::move(*eingehend)),
                                         "gruss_beantworten");
  }
}

asio::awaitable<void> partner_runde(std::shared_ptr<Dienst> geteilt) {
  auto& dienst = *geteilt;
  const Speicher kopie = einstellungen_lesen(dienst);
  for (const auto& partner : kopie.partner) {
    std::vector<const OrdnerEinst*> einzuladen;
    for (const auto& o : kopie.ordner)
      if (std::find(o.einladen.begin(), o.einladen.end(), partner.id) != o.einladen.end()) einzuladen.push_back(&o);

    if (!einzuladen.empty()) {
      for (const auto* o : einzuladen) {
        proto::Anliegen einladung = proto::Anliegen::Einladung{o->id, o->name};
        auto r = co_await partner_ansprechen(geteilt, partner.id, std::move(einladung));
        // Ticked off only when the exchange worked and its answer is empty; after a failure or a
        // non-empty answer this call is skipped.
        if (r && !*r) einladung_erledigen(dienst, o->id, partner.id);
      }
      continue;
    }

    std::optional<std::int64_t> zuletzt;
    {
      std::lock_guard sperre(dienst.kontakte_sperre);
      auto it = dienst.kontakte.find(partner.id);
      if (it != dienst.kontakte.end()) zuletzt = it->second;
    }
    // With a contact 39999 ms ago there is no greeting, with one 40000 ms ago there is; a recorded
    // failure brings one whatever the time.
    if (!zuletzt || dienst.uhr() - *zuletzt >= GRUSS_ABSTAND_MS || kontakt_fehlt(dienst, partner.id)) {
      proto::Anliegen gruss = proto::Anliegen::Gruss{};
      (void)co_await partner_ansprechen(geteilt, partner.id, std::move(gruss));
    }
  }
  dienst.melder->aenderung_melden();
}

asio::awaitable<void> partner_pflegen(std::weak_ptr<Dienst> schwach, plattform::laufzeit::Abbruch abschaltung) {
  auto ausfuehrer = co_await asio::this_coro::executor;
  for (;;) {
    plattform::laufzeit::Wecker wecker;
    std::optional<netz::Endpunkt> endpunkt;
    {
      auto dienst = schwach.lock();
      if (!dienst) co_return;
      co_await partner_runde(dienst);
      // The strong pointer ends with this block, so the wait below needs its own copies of what it
      // waits on.
      wecker = dienst->wecker;
      endpunkt = dienst->endpunkt;
    }
    // A network that comes back: the partners that were away hear from us at once.
    asio::steady_timer uhr(ausfuehrer, RUNDEN_ABSTAND);
    auto ereignis = co_await (abschaltung.warten() || wecker.warten() || uhr.async_wait(asio::use_awaitable) ||
                              endpunkt->netz_zurueck());
    // Index 0 is the cancellation; a wake-up, the timer or the returning network starts the next
    // round.
    if (ereignis.index() == 0) co_return;
  }
}

}  // namespace fennik::dienst
