/*
 * Follows the kernel's routing netlink messages and keeps the group memberships, the own record
 * and waiting dials in step with the network. netz_lauschen reduces each batch to two facts, that
 * something changed and whether something came up. netz_geaendert merges these over a short pause
 * and then acts once, and netz_ansagen_weiter sends the record and schedules its repeats. The
 * timers and flags are used on the strand, while netz_w and the record need m.
 */
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/quic/entdeckung_intern.h"

namespace fennik::plattform::quic {

using namespace entdeckung_intern;

namespace {

// Netlink news of one change (link, addresses, routes) come in a burst: one
// look at them all after this pause.
constexpr auto NETZ_PAUSE = 50ms;

}  // namespace

// Without the netlink socket the watch simply stays off; queries still refresh the memberships
// themselves.
void Entdeckung::Kern::netzwache_starten() {
  std::error_code ec;
  netzlink.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), ec);
  if (ec) return;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  netzlink.bind(asio::generic::raw_protocol::endpoint(&nl, sizeof nl), ec);
  if (ec) {
    netzlink.close(ec);
    return;
  }
  laufzeit::aufgabe_starten(strang, netz_lauschen(shared_from_this()), "netz_lauschen");
}

asio::awaitable<void> Entdeckung::Kern::netz_lauschen(std::shared_ptr<Kern> selbst) {
  std::vector<std::uint8_t> puffer(16384);
  for (;;) {
    std::error_code ec;
    auto n = co_await selbst->netzlink.async_receive(asio::buffer(puffer), asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet) co_return;
    if (ec == std::errc::no_buffer_space) {
      // News were lost: look at everything.
      selbst->netz_geaendert(true);
      continue;
    }
    if (ec) co_return;
    bool wechsel = false, zurueck = false;
    auto laenge = static_cast<std::uint32_t>(n);
    // One receive may hold several messages. NLMSG_NEXT takes each one's aligned length off
    // laenge, and NLMSG_OK stops at a header that no longer fits.
    for (auto* h = reinterpret_cast<nlmsghdr*>(puffer.data()); NLMSG_OK(h, laenge); h = NLMSG_NEXT(h, laenge)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_NEWROUTE:
          wechsel = zurueck = true;
          break;
        // The kernel sends this for a link going down as well, so only the flags up and running
        // together count as coming back.
        case RTM_NEWLINK: {
          wechsel = true;
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if ((info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING)) zurueck = true;
          }
          break;
        }
        case RTM_DELADDR:
        case RTM_DELLINK:
        case RTM_DELROUTE:
          wechsel = true;
          break;
        default: break;
      }
    }
    if (wechsel) selbst->netz_geaendert(zurueck);
  }
}

void Entdeckung::Kern::netz_geaendert(bool zurueck) {
  // Noted before the early return, so news during the pause still counts: a removal at 0 ms starts
  // the timer, a new address at 30 ms sets the flag, and the run at 50 ms wakes the waiters.
  netz_zurueck = netz_zurueck || zurueck;
  if (netz_geplant) return;
  netz_geplant = true;
  netz_uhr.expires_after(NETZ_PAUSE);
  netz_uhr.async_wait([selbst = shared_from_this()](std::error_code ec) {
    selbst->netz_geplant = false;
    if (ec || selbst->beendet) return;
    const bool zurueck = std::exchange(selbst->netz_zurueck, false);
    // New interfaces join the group; the record names what the interfaces
    // have now, and those listening hear of it at once.
    selbst->schnittstellen_auffrischen();
    bool veroeffentlicht;
    {
      std::lock_guard l(selbst->m);
      veroeffentlicht = selbst->veroeffentlicht;
    }
    // Works from a copy because netz_ansagen_weiter locks m itself, and locking it twice would
    // deadlock.
    if (veroeffentlicht) {
      selbst->eintrag_erneuern();
      selbst->netz_ansagen = 0;
      selbst->netz_ansagen_weiter();
    }
    if (!zurueck) return;
    std::lock_guard l(selbst->m);
    selbst->netz_w.alle_wecken();
  });
}

void Entdeckung::Kern::netz_ansagen_weiter() {
  std::vector<std::uint8_t> eintrag;
  {
    std::lock_guard l(m);
    eintrag = eigener_eintrag;
  }
  an_gruppe_senden(eintrag);
  if (netz_ansagen >= NETZ_ANSAGEN.size()) return;
  // NETZ_ANSAGEN holds times since the change, so each wait is a difference: 1000 ms first, then
  // 3000 - 1000 = 2000 ms. With the immediate one that makes three sends; netz_ansagen is the
  // index of the next wait.
  const auto nach = NETZ_ANSAGEN[netz_ansagen] - (netz_ansagen == 0 ? 0ms : NETZ_ANSAGEN[netz_ansagen - 1]);
  ++netz_ansagen;
  // Setting a new expiry cancels a pending wait, whose handler then sees an error and stops.
  netz_ansage_uhr.expires_after(nach);
  netz_ansage_uhr.async_wait([selbst = shared_from_this()](std::error_code ec) {
    // A newer change started its own repeats.
    if (ec || selbst->beendet) return;
    selbst->netz_schnittstellen_und_ansage();
  });
}

asio::awaitable<void> Entdeckung::Kern::netzwechsel_abwarten() {
  auto s = std::make_shared<laufzeit::Platz>();
  {
    // Registering under m means a wake-up that takes the lock afterwards finds this place. The
    // lock must be released before parking, or the waking side would block on it.
    std::lock_guard l(m);
    if (beendet) co_return;
    netz_w.hinzu(s);
  }
  (void)co_await laufzeit::parken(s);
}

}  // namespace fennik::plattform::quic
