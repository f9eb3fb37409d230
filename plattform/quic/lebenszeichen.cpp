// Liveness of a connection with work in flight.
//
// ngtcp2 gives a silent peer up only after the idle timeout (two minutes),
// which the keep-alives need for idle connections that wait long. A
// connection that has something in flight or waits for the peer (a stream
// with data not acknowledged, a reader or writer waiting) is held to a much
// shorter rule instead: when nothing of ours is acknowledged for a few
// seconds, the path is gone and the connection ends as lost, so that the
// flows above look the peer up again and dial anew. A probe (a DATAGRAM
// frame) goes out in that state whenever nothing was acknowledged for a
// moment: a live peer acknowledges it whatever its application does, also
// while that waits for its user. On a punched direct path beside a relay, a
// quiet path first means going back to the relay (durchbruch.cpp).

#include <algorithm>
#include <chrono>

#include <asio/bind_executor.hpp>

#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

using namespace std::chrono_literals;

constexpr Zeit MS = 1'000'000;
constexpr auto TAKT = 250ms;
// Nothing acknowledged this long with work in flight (or 3 PTOs, if longer):
// the path is gone. Longer than a stall of a busy machine.
constexpr Zeit GRENZE = 3000 * MS;
// Beside a relay the dialler's own move off a dead direct path, and the
// relay's server in between, take some seconds of their own.
constexpr Zeit GRENZE_RELAIS = 15000 * MS;
// A probe when nothing was acknowledged for this long: several of them fit
// into the limit, so one lost probe or acknowledgement is no loss.
constexpr Zeit PROBE_NACH = 500 * MS;
// Unanswered probes before the path counts as gone, each sent recently:
// after a stall of this process (a busy machine) what it sent before the
// stall tells nothing, and fresh probes get their own chance first.
constexpr int PROBEN_BIS_VERLOREN = 3;
constexpr Zeit PROBE_VERALTET = 2000 * MS;

constexpr char GRUND[] = "Verbindung verloren";

void takt(VerbKern& v) {
  v.leben_uhr.expires_after(TAKT);
  v.leben_uhr.async_wait(asio::bind_executor(v.k->strang, [w = v.weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto selbst = w.lock();
    if (!selbst) return;
    Riegel l(*selbst);
    selbst->leben_pruefen();
  }));
}

}  // namespace

void VerbKern::leben_beginnen() {
  arbeit_seit = 0;
  takt(*this);
}

bool VerbKern::arbeit_offen() const {
  for (const auto& [id, s] : stroeme) {
    if (!s->leser.leer() || !s->schreiber.leer()) return true;
    if (!s->gestoppt && !s->senden_zu && (s->bestaetigt < s->geschrieben || (s->fin_wunsch && !s->fin_gesendet)))
      return true;
  }
  return false;
}

void VerbKern::leben_pruefen() {
  if (z != VZustand::Offen) return;
  const Zeit t = jetzt();
  if (db.weg == Weg::Direkt) {
    wachen(t);
    arbeit_seit = 0;
  } else if (!arbeit_offen()) {
    arbeit_seit = 0;
  } else {
    if (arbeit_seit == 0) arbeit_seit = t;
    if (db.letzte_quittung != quittung_gesehen || t - db.letzte_probe > PROBE_VERALTET) {
      quittung_gesehen = db.letzte_quittung;
      proben_offen = 0;
    }
    const Zeit seit = std::max(db.letzte_quittung, arbeit_seit);
    // Beside a relay the dialler moves back from a dead direct path first
    // (durchbruch.cpp): the peer waits for that move too.
    const Zeit grenze = std::max<Zeit>(3 * ngtcp2_conn_get_pto(conn), db.relais ? GRENZE_RELAIS : GRENZE);
    if (t - seit > grenze && proben_offen >= PROBEN_BIS_VERLOREN) {
      verloren();
      return;
    }
    if (t - std::max(db.letzte_quittung, db.letzte_probe) >= PROBE_NACH) {
      probe_senden();
      ++proben_offen;
    }
  }
  takt(*this);
}

void VerbKern::verloren() {
  auto selbst = shared_from_this();
  // A peer that still hears us learns of it at once; its own flows then see
  // a lost connection too.
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_NO_ERROR, reinterpret_cast<const std::uint8_t*>(GRUND),
                                                    sizeof GRUND - 1);
  schliesspaket_senden(cc);
  beenden(SchliessGrund{SchliessGrund::Art::Transport, 0, GRUND}, VZustand::Schliessend);
  schliessend_werden();
}

}  // namespace fennik::plattform::quic::intern
