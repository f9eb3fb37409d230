/*
 * Passes the calls of a connection handle on to the shared state behind it. The awaiting methods
 * follow one pattern: they look at the state under its guard and, when it has no answer yet, queue
 * a fresh waiting place, release the guard, park and look again. Because the place is queued under
 * the same guard as the look, a change in between is not missed.
 */
#include "plattform/quic/verbindung.h"

#include "plattform/quic/kern.h"

namespace fennik::plattform::quic {

using namespace intern;

const Schluessel& Verbindung::gegenstelle() const { return g_->v->gegenstelle; }

const std::string& Verbindung::alpn() const { return g_->v->alpn; }

asio::awaitable<Ergebnis<Strom>> Verbindung::strom_oeffnen() {
  // The coroutine holds its own share of the handle, so the state outlives a handle that is moved
  // or destroyed while this waits.
  auto g = g_;
  auto& v = g->v;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      Riegel l(*v);
      if (v->z != VZustand::Offen) co_return v->verloren_fehler();
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(v->conn, &id, nullptr);
      if (rv == 0) {
        auto kern = v->strom_anlegen(id);
        co_return Strom{SendeHaelfte(kern, g), EmpfangsHaelfte(kern, g)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return Fehler::io(IoArt::Sonst, std::string("Strom: ") + ngtcp2_strerror(rv), rv);
      s = std::make_shared<Platz>();
      v->oeffnen_w.hinzu(s);
    }
    // Parks after the guard's scope has closed. A wake-up promises nothing: the loop asks again.
    if (!co_await parken(s)) co_return abgebrochen();
  }
}

asio::awaitable<Ergebnis<Strom>> Verbindung::strom_annehmen() {
  auto g = g_;
  auto& v = g->v;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      Riegel l(*v);
      // Streams that arrived before the end are still handed out: their data may be complete.
      if (!v->neue_stroeme.empty()) {
        auto kern = std::move(v->neue_stroeme.front());
        v->neue_stroeme.pop_front();
        if (v->z == VZustand::Offen) v->strom_genommen();
        co_return Strom{SendeHaelfte(kern, g), EmpfangsHaelfte(kern, g)};
      }
      if (v->z != VZustand::Offen) co_return v->verloren_fehler();
      s = std::make_shared<Platz>();
      v->annahme_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return abgebrochen();
  }
}

void Verbindung::schliessen(std::uint64_t code, std::string_view grund) {
  Riegel l(*g_->v);
  g_->v->schliessen_lokal(code, grund);
}

asio::awaitable<void> Verbindung::geschlossen() {
  auto g = g_;
  auto& v = g->v;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      Riegel l(*v);
      // Waits for the recorded reason, not for `z`, so schliessgrund has a value afterwards.
      if (v->grund) co_return;
      s = std::make_shared<Platz>();
      v->ende_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return;
  }
}

std::optional<SchliessGrund> Verbindung::schliessgrund() const {
  Riegel l(*g_->v);
  return g_->v->grund;
}

}  // namespace fennik::plattform::quic
