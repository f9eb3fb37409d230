// Closing a connection: locally after written data is out, on transport
// errors, and the states a closed connection passes on its way out.

#include <string>

#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

constexpr Zeit SEKUNDE = 1'000'000'000;
// Written data may reach the peer before a local close goes out.
constexpr Zeit ABSCHLUSS_FRIST = 1 * SEKUNDE;
// A CONNECTION_CLOSE goes out again this often (one PTO apart) besides the
// answer to every packet from the peer, so that one lost datagram does not
// leave the peer waiting for its idle timeout.
constexpr int SCHLUSS_WIEDERHOLUNGEN = 2;

}  // namespace

// The peer's code and text appear only for a close by the peer: code 7 with text "x" ends in "(7
// x)". The code goes into the error for every kind of reason, and is 0 when none is recorded.
Fehler VerbKern::verloren_fehler() const {
  std::string text = "Verbindung beendet";
  if (grund) {
    switch (grund->art) {
      case SchliessGrund::Art::Partner:
        text = "Verbindung vom Partner beendet (" + std::to_string(grund->code) + " " + grund->text + ")";
        break;
      case SchliessGrund::Art::Lokal: text = "Verbindung geschlossen"; break;
      case SchliessGrund::Art::Zeitablauf: text = "Verbindung abgelaufen"; break;
      case SchliessGrund::Art::Transport: text = "Verbindung unterbrochen"; break;
      case SchliessGrund::Art::EndpunktWeg: text = "Endpunkt geschlossen"; break;
    }
  }
  return Fehler::io(IoArt::VerbindungVerloren, text, grund ? static_cast<std::int64_t>(grund->code) : 0);
}

// The first reason stays: a transport error during a local close still reports the local one.
// fehler is set only when the handshake was cut short, so z has to be tested before it is
// overwritten. Waiters are woken last and find the new state.
void VerbKern::beenden(SchliessGrund g, VZustand neu) {
  if (!grund) grund = std::move(g);
  if (z == VZustand::Handshake && !fehler) {
    if (schluessel_falsch)
      fehler = Fehler::text("Gegenstelle hat nicht den gewählten Schlüssel");
    else
      fehler = verloren_fehler();
  }
  z = neu;
  alle_wecken();
}

void VerbKern::entfernen() {
  // Erasing from k->alle may drop the last other reference, and members are still used after that.
  auto selbst = shared_from_this();
  z = VZustand::Weg;
  {
    std::lock_guard l(k->m);
    for (auto& kennung : kennungen) k->kennungen.erase(kennung);
    kennungen.clear();
    k->alle.erase(selbst);
  }
  geplant = UINT64_MAX;
  uhr.cancel();
  stanz_uhr.cancel();
  wach_uhr.cancel();
  stoss_uhr.cancel();
  leben_uhr.cancel();
  alle_wecken();
}

// Returns ngtcp2's result unchanged for the caller to act on. Relayed packets get a local address
// of their own, so ngtcp2 sees the relay and the direct way as two paths. The local length stays
// that of pfad for both.
int VerbKern::lesen_paket(const std::uint8_t* daten, std::size_t laenge, const sockaddr* von,
                          socklen_t vonlaenge, bool ueber_relais) {
  ngtcp2_path p = pfad;
  p.local.addr = reinterpret_cast<sockaddr*>(ueber_relais ? &k->lokal_relais : &k->lokal);
  p.remote.addr = const_cast<sockaddr*>(von);
  p.remote.addrlen = vonlaenge;
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(conn, &p, &pi, daten, laenge, jetzt());
}

// Keeps the finished packet in schliesspaket for sending again. If ngtcp2 writes nothing,
// schliesspaket is left as it was.
void VerbKern::schliesspaket_senden(const ngtcp2_connection_close_error& cc) {
  std::uint8_t puffer[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, puffer, sizeof puffer, &cc, jetzt());
  if (n > 0) {
    pfad_merken(ps.path);
    schliesspaket.assign(puffer, puffer + n);
    k->paket_senden(puffer, static_cast<std::size_t>(n), fern, fernlen);
  }
}

void VerbKern::transport_fehler(int liberr) {
  auto selbst = shared_from_this();
  // Abschluss is not in this list: an error there ends the wait for acknowledgements at once.
  if (z == VZustand::Schliessend || z == VZustand::Entwaessern || z == VZustand::Weg) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn),
                                                                nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  // Has to come before schliessend_werden, which plans repeats only if a packet is there.
  schliesspaket_senden(cc);
  beenden(SchliessGrund{SchliessGrund::Art::Transport, cc.error_code, ngtcp2_strerror(liberr)},
          VZustand::Schliessend);
  schliessend_werden();
}

// Sets the times of the closing state. With a PTO of 100 ms the first repeat is due after 100 ms
// and the connection's end after 300 ms, which leaves room for both repeats. Without a close
// packet none are planned.
void VerbKern::schliessend_werden() {
  z = VZustand::Schliessend;
  Zeit t = jetzt();
  Zeit pto = ngtcp2_conn_get_pto(conn);
  weg_frist = t + 3 * pto;
  wiederholungen = schliesspaket.empty() ? 0 : SCHLUSS_WIEDERHOLUNGEN;
  wiederholung_zeit = t + pto;
  uhr_stellen();
}

// Starts an orderly close, and does nothing if the connection is already ending. The code and text
// are kept because the close packet is written later, in abschluss_pruefen.
void VerbKern::schliessen_lokal(std::uint64_t code, std::string_view text) {
  if (z != VZustand::Handshake && z != VZustand::Offen) return;
  auto selbst = shared_from_this();
  bool im_handshake = z == VZustand::Handshake;
  beenden(SchliessGrund{SchliessGrund::Art::Lokal, code, std::string(text)}, VZustand::Abschluss);
  schliess_code = code;
  schliess_text = std::string(text);
  // 0 is already past, so a close during the handshake does not wait for stream data.
  abschluss_frist = im_handshake ? 0 : jetzt() + ABSCHLUSS_FRIST;
  // Callers come from any thread: what is left goes out in a send round,
  // and the close once that is acknowledged (or the time is up).
  senden_bald();
  abschluss_pruefen();
}

// Closes once no stream has data outstanding or the time is up, and otherwise sets the timer and
// returns, to be called again. With 1000 bytes written and 800 acknowledged it waits. A wanted FIN
// only has to be sent, not acknowledged. Stopped streams and those closed for sending do not hold
// it up.
void VerbKern::abschluss_pruefen() {
  if (z != VZustand::Abschluss) return;
  auto selbst = shared_from_this();
  bool offen = false;
  for (auto& [id, s] : stroeme) {
    if (s->gestoppt || s->senden_zu) continue;
    if (s->bestaetigt < s->geschrieben || (s->fin_wunsch && !s->fin_gesendet)) offen = true;
  }
  if (offen && jetzt() < abschluss_frist) {
    uhr_stellen();
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, schliess_code, reinterpret_cast<const std::uint8_t*>(schliess_text.data()), schliess_text.size());
  // Grows with the reason text, which has no length limit here: 40 bytes of text give 1540.
  std::vector<std::uint8_t> puffer(1500 + schliess_text.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, puffer.data(), puffer.size(), &cc, jetzt());
  if (n > 0) {
    pfad_merken(ps.path);
    puffer.resize(static_cast<std::size_t>(n));
    schliesspaket = std::move(puffer);
    // Sent from schliesspaket, since puffer was moved away the line before.
    k->paket_senden(schliesspaket.data(), schliesspaket.size(), fern, fernlen);
  }
  // Also reached when no packet could be written, so that the connection still gets its end time.
  schliessend_werden();
}

}  // namespace fennik::plattform::quic::intern
