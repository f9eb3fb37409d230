// The ngtcp2 side of the endpoint: callbacks, connections, timers, incoming
// datagrams. Sending is in senden.cpp, closing in schliessen.cpp.

#include "plattform/quic/kern.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <typeinfo>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "plattform/quic/entdeckung.h"

namespace fennik::plattform::quic::intern {

namespace {

// A packet with a short header does not carry the length of its destination id, so datagramm()
// assumes this one. Ids of ours with another length would not be found in `kennungen`.
constexpr std::size_t KENNUNG_LAENGE = 16;
constexpr Zeit MS = 1'000'000;
constexpr Zeit SEKUNDE = 1'000 * MS;
// Pings keep an idle connection alive; a peer that stops answering is
// given up after the idle timeout.
constexpr Zeit LEERLAUF = 120 * SEKUNDE;
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// Before its owner has it, a connection gets one stream and small credit;
// streams grow their windows as their reader keeps up (ngtcp2's tuning).
constexpr std::uint64_t STROM_FENSTER_ANFANG = 64 * KIB;
constexpr std::uint64_t VERB_FENSTER_ANFANG = 64 * KIB;
// Added to the opening window, not set in its place: 64 KiB + 16 MiB in all, besides what
// strom_daten() gives back.
constexpr std::uint64_t VERB_FENSTER_DANACH = 16 * MIB;
// Streams the peer may have open that the owner has not taken yet.
constexpr std::uint64_t UNGENOMMENE_STROEME = 16;
// Bounds on connections from others; what is over them is refused at once.
constexpr std::size_t MAX_VERBINDUNGEN = 256;
constexpr std::size_t MAX_JE_ADRESSE = 32;
constexpr std::size_t MAX_HANDSHAKES = 64;
constexpr std::size_t MAX_HANDSHAKES_JE_ADRESSE = 16;
// Connections queued for the owner; with 32 waiting, hallo_geprueft() fails the next handshake.
constexpr std::size_t MAX_EINGANG = 32;

constexpr const char* PRIORITAET =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

VerbKern* vk(void* ud) { return static_cast<VerbKern*>(ud); }

// The session pointer is the connection's `ref`, set in verbindung_anlegen(), not the VerbKern
// itself: ngtcp2's crypto helper reads the same pointer and expects its own type there.
VerbKern* aus_sitzung(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<VerbKern*>(ref->user_data);
}

ngtcp2_conn* conn_holen(ngtcp2_crypto_conn_ref* ref) { return static_cast<VerbKern*>(ref->user_data)->conn; }

std::string cid_text(const std::uint8_t* d, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(d), n);
}

void zufall(std::uint8_t* ziel, std::size_t laenge, const ngtcp2_rand_ctx*) {
  randombytes_buf(ziel, laenge);
}

// The reset token is derived from the id and the endpoint's secret, so it need not be stored. This
// takes Kern::m, which is not recursive: a call into ngtcp2 that may issue ids must not be made
// with that lock held.
int neue_kennung(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t laenge, void* ud) {
  auto* v = vk(ud);
  randombytes_buf(cid->data, laenge);
  cid->datalen = laenge;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, v->k->reset_geheimnis.data(),
                                                    v->k->reset_geheimnis.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::lock_guard l(v->k->m);
  v->k->kennung_hinzu(*v, *cid);
  return 0;
}

int kennung_entfernt(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& k = *vk(ud)->k;
  std::lock_guard l(k.m);
  k.kennung_weg(*cid);
  return 0;
}

// Last gate before the connection counts as open: protocol and peer key are checked here once
// more, and a failure returned from here ends the handshake, reaching transport_fehler() by way of
// datagramm(). `gegenstelle` and `alpn` are set before `z` becomes Offen and the waiters are
// woken, so whoever sees an open connection finds both filled in.
int handshake_fertig(ngtcp2_conn*, void* ud) {
  auto* v = vk(ud);
  gnutls_datum_t gewaehlt{};
  if (gnutls_alpn_get_selected_protocol(v->tls, &gewaehlt) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string alpn(reinterpret_cast<const char*>(gewaehlt.data), gewaehlt.size);
  if (v->server) {
    if (std::find(v->k->alpn.begin(), v->k->alpn.end(), alpn) == v->k->alpn.end())
      return NGTCP2_ERR_CALLBACK_FAILURE;
  } else if (alpn != v->alpn) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  v->alpn = alpn;
  auto schluessel = partner_schluessel(v->tls);
  if (!schluessel) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (v->erwartet && *schluessel != *v->erwartet) {
    // The error code is the same as for the other failures here; this flag is what tells a wrong
    // key apart from them.
    v->schluessel_falsch = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  v->gegenstelle = *schluessel;
  v->z = VZustand::Offen;
  v->handshake_w.alle_wecken();
  v->durchbruch_beginnen();
  v->leben_beginnen();
  return 0;
}

// Confirmation is a later step than completion on the dialling side, and QUIC allows no move to
// another path before it. That is why the direct path is pushed on from here too.
int handshake_bestaetigt(ngtcp2_conn*, void* ud) {
  auto* v = vk(ud);
  v->db.bestaetigt = true;
  v->durchbruch_weiter_bald();
  return 0;
}

int datagramm_da(ngtcp2_conn*, std::uint32_t, const std::uint8_t* daten, std::size_t laenge, void* ud) {
  vk(ud)->datagramm_empfangen(daten, laenge);
  return 0;
}

// This and datagramm_weg() report the two ends a DATAGRAM frame can have; the flag is true for a
// lost one. QUIC does not send such a frame again by itself.
int datagramm_an(ngtcp2_conn*, std::uint64_t id, void* ud) {
  vk(ud)->datagramm_quittiert(id, false);
  return 0;
}

int datagramm_weg(ngtcp2_conn*, std::uint64_t id, void* ud) {
  vk(ud)->datagramm_quittiert(id, true);
  return 0;
}

int pfad_pruefung(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* p, ngtcp2_path_validation_result r, void* ud) {
  vk(ud)->pfad_geprueft(*p, r == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
}

// Takes stream bytes in order: first straight into a waiting reader's buffer, the rest into
// `rein`. If 1000 bytes arrive for a reader that has 700 of 1500, 800 go to it and 200 are queued.
// Two credits are kept apart: the connection's is returned on arrival, the stream's only for bytes
// nobody will read or for a reader that wants its buffer full.
int strom_daten(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                const std::uint8_t* daten, std::size_t laenge, void* ud, void*) {
  auto* v = vk(ud);
  auto it = v->stroeme.find(id);
  if (it == v->stroeme.end() || it->second->lesen_aufgegeben) {
    // Nobody reads it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, laenge);
    ngtcp2_conn_extend_max_offset(conn, laenge);
    return 0;
  }
  StromKern& s = *it->second;
  if (laenge > 0) {
    // Connection credit comes back once the bytes sit with the stream,
    // which its stream window bounds: a stream nobody reads can never hold
    // up another one.
    ngtcp2_conn_extend_max_offset(conn, laenge);
    // Only with `rein` empty may bytes go to the reader directly; otherwise they would overtake
    // older ones still queued there.
    if (s.rein.empty() && s.leser_hat < s.leser_ziel.size()) {
      std::size_t n = std::min(laenge, s.leser_ziel.size() - s.leser_hat);
      std::memcpy(s.leser_ziel.data() + s.leser_hat, daten, n);
      s.leser_hat += n;
      daten += n;
      laenge -= n;
      if (s.leser_will_voll) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    }
  }
  if (laenge > 0) {
    // Small arrivals share blocks: one allocation per block, not per packet.
    if (s.rein.empty() || s.rein.back().capacity() - s.rein.back().size() < laenge) {
      s.rein.push_back(s.block_nehmen());
      s.rein.back().reserve(std::max<std::size_t>(laenge, 64 * 1024));
    }
    s.rein.back().insert(s.rein.back().end(), daten, daten + laenge);
  }
  // The end may come with no bytes at all, so it is handled outside the length checks.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_da = true;
  v->db.verkehr = true;
  // Woken once the batch is done (only the socket loop reads packets).
  if (!s.leser_will_voll || s.leser_hat == s.leser_ziel.size() || !s.rein.empty() || s.fin_da)
    s.leser.alle_nach(v->zu_wecken);
  return 0;
}

// Frees send blocks the peer has acknowledged in full and wakes the writer once there is room
// enough. The times and flags in `db` are updated even when the stream is already gone, since they
// speak for the whole connection.
int daten_bestaetigt(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t laenge,
                     void* ud, void*) {
  auto* v = vk(ud);
  v->db.verkehr = true;
  v->db.letzte_quittung = jetzt();
  auto it = v->stroeme.find(id);
  if (it == v->stroeme.end()) return 0;
  StromKern& s = *it->second;
  s.bestaetigt = std::max(s.bestaetigt, offset + laenge);
  // With raus_basis 1000, a front block of 500 and 1600 bytes acknowledged, the block goes and
  // raus_basis becomes 1500; a next block of 300 ends at 1800 and stays. The index has to go down
  // with every block removed, and raus_idx > 0 keeps the block that sending still points at.
  while (!s.raus.empty() && s.raus_basis + s.raus.front().size() <= s.bestaetigt && s.raus_idx > 0) {
    s.raus_basis += s.raus.front().size();
    s.block_zurueck(std::move(s.raus.front()));
    s.raus.pop_front();
    --s.raus_idx;
  }
  // Room is SENDEPUFFER less the unacknowledged bytes. The inner min stops the unsigned
  // subtraction from wrapping: 5 MiB outstanding of 4 MiB gives 0, while 3 MiB gives 1 MiB.
  if (SENDEPUFFER - std::min(SENDEPUFFER, s.geschrieben - s.bestaetigt) >= s.schreiber_braucht)
    s.schreiber.alle_nach(v->zu_wecken);
  return 0;
}

// The new stream is held twice, in `stroeme` for the callbacks and in `neue_stroeme` for the
// owner. If it closes before the owner takes it, strom_zu() removes only the first, and what
// arrived can still be read.
int strom_auf(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* v = vk(ud);
  auto s = v->strom_anlegen(id);
  v->neue_stroeme.push_back(std::move(s));
  v->annahme_w.alle_wecken();
  return 0;
}

int strom_zu(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* v = vk(ud);
  auto it = v->stroeme.find(id);
  if (it != v->stroeme.end()) {
    StromKern& s = *it->second;
    // Closed without all data: the peer reset it, or we gave it up; and
    // nothing more can be sent on it.
    if (!s.fin_da) s.zurueckgesetzt = true;
    if (!s.fin_gesendet && !s.senden_zu) s.gestoppt = true;
    // The index and offset must go back with the blocks, or they would point past the end of an
    // empty queue. `rein` is left alone, so bytes that arrived before the close are still there
    // for the reader.
    s.raus.clear();
    s.raus_idx = 0;
    s.raus_off = 0;
    s.leser.alle_wecken();
    s.schreiber.alle_wecken();
    // Comes last, because `s` refers to the stream this entry may be the last owner of.
    v->stroeme.erase(it);
  }
  return 0;
}

// Ends the receive direction only; the stream stays in `stroeme`, and can still send, until
// strom_zu() is called.
int strom_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  auto* v = vk(ud);
  auto it = v->stroeme.find(id);
  if (it == v->stroeme.end()) return 0;
  it->second->zurueckgesetzt = true;
  it->second->leser.alle_wecken();
  return 0;
}

int mehr_stroeme(ngtcp2_conn*, std::uint64_t, void* ud) {
  vk(ud)->oeffnen_w.alle_wecken();
  return 0;
}

// The peer widened the stream's window. A stream that was held up by it goes back on the list;
// in_sendeliste() passes over one with nothing to send.
int mehr_strom_daten(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* v = vk(ud);
  auto it = v->stroeme.find(id);
  if (it != v->stroeme.end()) v->in_sendeliste(*it->second);
  return 0;
}

// Certificate check during the handshake: the dialler insists on the key it
// dialled; both sides need an Ed25519 certificate.
int zertifikat_pruefen(gnutls_session_t sitzung) {
  auto* v = aus_sitzung(sitzung);
  auto schluessel = partner_schluessel(sitzung);
  if (!schluessel) return GNUTLS_E_CERTIFICATE_ERROR;
  if (v->erwartet && *schluessel != *v->erwartet) {
    v->schluessel_falsch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Set here already, during the handshake; handshake_fertig() sets it again from the same
  // session.
  v->gegenstelle = *schluessel;
  return 0;
}

// Server: refuse a protocol outside the list before anything else happens;
// only a connection with an accepted protocol reaches the owner.
int hallo_geprueft(gnutls_session_t sitzung, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Runs after GnuTLS has processed the ClientHello, so the protocol is already chosen. The
  // connection is queued for the owner at this early point: `z` is still Handshake and the
  // client's certificate has not come yet, so `gegenstelle` must not be relied on until the
  // handshake is done.
  auto* v = aus_sitzung(sitzung);
  gnutls_datum_t gewaehlt{};
  if (gnutls_alpn_get_selected_protocol(sitzung, &gewaehlt) != 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  std::string alpn(reinterpret_cast<const char*>(gewaehlt.data), gewaehlt.size);
  auto& liste = v->k->alpn;
  if (std::find(liste.begin(), liste.end(), alpn) == liste.end()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  v->alpn = alpn;
  std::lock_guard l(v->k->m);
  // The flag keeps the connection from being queued twice should the hook run again, as it may for
  // the second ClientHello after a HelloRetryRequest.
  if (!v->dem_eigentuemer_gemeldet && !v->k->zu) {
    if (v->k->eingang.size() >= MAX_EINGANG) return GNUTLS_E_INTERNAL_ERROR;
    v->dem_eigentuemer_gemeldet = true;
    v->k->eingang.push_back(v->shared_from_this());
    v->k->eingang_w.alle_wecken();
  }
  return 0;
}

// The reason is raw bytes from the peer with a length and no terminating zero, so it is copied by
// length. Nothing checks that it is readable text.
std::string grund_text(const ngtcp2_connection_close_error& cc) {
  if (!cc.reason || cc.reasonlen == 0) return {};
  return std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
}

}  // namespace

// ngtcp2 needs time that never runs backwards; the timers here use the same clock, so differences
// between its deadlines and this value can be waited for directly.
Zeit jetzt() {
  return static_cast<Zeit>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// ---------------------------------------------------------------- StromKern

std::vector<std::uint8_t> StromKern::block_leihen() {
  // With nothing to reuse, the result is an empty vector without capacity, so the caller has to
  // size it itself.
  if (frei.empty()) return {};
  auto b = std::move(frei.back());
  frei.pop_back();
  return b;
}

std::vector<std::uint8_t> StromKern::block_nehmen() {
  auto b = block_leihen();
  b.clear();
  return b;
}

// Keeps at most 8 blocks per stream. One that is not kept stays in the caller's vector and is
// freed along with it, as by the pop_front() in daten_bestaetigt().
void StromKern::block_zurueck(std::vector<std::uint8_t>&& b) {
  constexpr std::size_t MAX_FREI = 8;
  if (frei.size() < MAX_FREI && b.capacity() > 0) frei.push_back(std::move(b));
}

// ---------------------------------------------------------------- VerbKern

VerbKern::VerbKern(std::shared_ptr<Kern> kern)
    : k(std::move(kern)), uhr(k->strang), stanz_uhr(k->strang), wach_uhr(k->strang), stoss_uhr(k->strang), leben_uhr(k->strang) {}

// Both pointers can be null here, when verbindung_anlegen() gave up half-way.
VerbKern::~VerbKern() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// The lock ends with this body, before the member `v` lets go of the connection, so the mutex is
// still alive when it is released. The last handle must not be dropped by a thread that holds this
// connection's m, since it is locked here.
VerbGriff::~VerbGriff() {
  Riegel l(*v);
  v->schliessen_lokal(0, "");
}

// The stream points back with a plain pointer: a shared one would form a ring with `stroeme`, and
// neither side would ever be freed. The id has to be new; for a known one, emplace() keeps the old
// stream in the map.
std::shared_ptr<StromKern> VerbKern::strom_anlegen(std::int64_t id) {
  auto s = std::make_shared<StromKern>();
  s->id = id;
  s->v = this;
  stroeme.emplace(id, s);
  return s;
}

// Does nothing before the handshake is done, so an early call has to be made again later. A second
// call is ignored, since the credit below is added each time. The stream limit goes from 1 to 1 +
// 15 = 16.
void VerbKern::uebergeben() {
  if (ist_uebergeben || z != VZustand::Offen) return;
  ist_uebergeben = true;
  ngtcp2_conn_extend_max_offset(conn, VERB_FENSTER_DANACH);
  ngtcp2_conn_extend_max_streams_bidi(conn, UNGENOMMENE_STROEME - 1);
  senden_bald();
}

void VerbKern::strom_genommen() {
  ++genommen_offen;
  // Once the owner has the connection, the credit goes back in batches of
  // half the limit: one MAX_STREAMS frame for eight streams, not a packet
  // of its own for each; the peer always has eight or more ahead.
  if (ist_uebergeben && genommen_offen < UNGENOMMENE_STROEME / 2) return;
  // This call raises the limit by a number rather than setting it, so the count must start again
  // at 0. Before the handover each taken stream comes through here at once.
  ngtcp2_conn_extend_max_streams_bidi(conn, genommen_offen);
  genommen_offen = 0;
  senden_bald();
}

// The flag puts a stream on the list at most once. Whoever takes the id off has to clear it, or
// the stream would never be listed again.
void VerbKern::in_sendeliste(StromKern& s) {
  if (s.in_sendeliste || !s.hat_zu_senden()) return;
  s.in_sendeliste = true;
  sendeliste.push_back(s.id);
}

void VerbKern::alle_wecken() {
  handshake_w.alle_wecken();
  annahme_w.alle_wecken();
  oeffnen_w.alle_wecken();
  ende_w.alle_wecken();
  for (auto& [id, s] : stroeme) {
    s->leser.alle_wecken();
    s->schreiber.alle_wecken();
  }
}

// Arms the one timer for whatever the state waits for next. The timer is only ever moved forward:
// with one pending for time 100, a new deadline of 40 replaces it, while one of 250 is left out;
// the timer then fires at 100, which ablauf() has to tolerate as too early.
void VerbKern::uhr_stellen() {
  Zeit ablauf_zeit = UINT64_MAX;
  switch (z) {
    case VZustand::Weg: return;
    case VZustand::Schliessend:
      ablauf_zeit = weg_frist;
      if (wiederholungen > 0) ablauf_zeit = std::min(ablauf_zeit, wiederholung_zeit);
      break;
    case VZustand::Entwaessern: ablauf_zeit = weg_frist; break;
    // Until the written data is through, the connection still runs as usual, so ngtcp2's own
    // deadlines count beside ours.
    case VZustand::Abschluss: ablauf_zeit = std::min(ngtcp2_conn_get_expiry(conn), abschluss_frist); break;
    default: ablauf_zeit = ngtcp2_conn_get_expiry(conn);
  }
  if (ablauf_zeit == UINT64_MAX || ablauf_zeit >= geplant) return;
  geplant = ablauf_zeit;
  Zeit t = jetzt();
  // A deadline already past gives a wait of 0; the plain unsigned difference would wrap to a wait
  // of centuries.
  auto warte = std::chrono::nanoseconds(ablauf_zeit > t ? ablauf_zeit - t : 0);
  uhr.expires_after(warte);
  // The weak pointer lets a connection go while its timer is pending. Setting an earlier time
  // cancels the old wait, whose handler then comes with an error and returns.
  uhr.async_wait(asio::bind_executor(k->strang, [w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto v = w.lock();
    if (!v) return;
    Riegel l(*v);
    // Must be cleared before ablauf(): otherwise uhr_stellen() would take the timer that just
    // fired for a pending one and skip every later deadline.
    v->geplant = UINT64_MAX;
    v->ablauf();
  }));
}

// Does what is due in the present state. The closing states deal with their own deadlines and
// return; the others hand the time to ngtcp2, which sorts out losses and probes, and then let
// senden() write the packets that result.
void VerbKern::ablauf() {
  // entfernen() drops the endpoint's hold on this connection; this one keeps it alive to the end
  // of the function.
  auto selbst = shared_from_this();
  Zeit t = jetzt();
  switch (z) {
    case VZustand::Weg: return;
    case VZustand::Schliessend:
      if (t >= weg_frist) {
        entfernen();
        return;
      }
      // The same stored close is sent again, one probe timeout after the last time and not after
      // the planned time, so a late timer does not cause a burst.
      if (wiederholungen > 0 && t >= wiederholung_zeit) {
        k->paket_senden(schliesspaket.data(), schliesspaket.size(), fern, fernlen);
        --wiederholungen;
        wiederholung_zeit = t + ngtcp2_conn_get_pto(conn);
      }
      uhr_stellen();
      return;
    case VZustand::Entwaessern:
      if (t >= weg_frist) entfernen();
      else uhr_stellen();
      return;
    // Before the deadline this falls through to ngtcp2, so that lost data is still sent again
    // while the connection waits to close.
    case VZustand::Abschluss:
      if (t >= abschluss_frist) {
        abschluss_pruefen();
        return;
      }
      break;
    default: break;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, t);
  // Both mean the peer has been silent too long. No CONNECTION_CLOSE is sent: the connection goes
  // straight to Weg and out of the endpoint.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    beenden(SchliessGrund{SchliessGrund::Art::Zeitablauf, 0, "Zeitablauf"}, VZustand::Weg);
    entfernen();
    return;
  }
  if (rv != 0) {
    transport_fehler(rv);
    return;
  }
  senden();
}

// ---------------------------------------------------------------- Kern

namespace {

// A strand straight on the run time's threads: a strand made from the
// caller's executor would run behind whatever that caller does next.
asio::strand<asio::any_io_executor> eigener_strang(const asio::any_io_executor& ausfuehrer) {
  using IoEx = asio::io_context::executor_type;
  // The cast to io_context below holds only because the type was compared first. Another kind of
  // executor gets a strand on top of itself.
  const auto& art = ausfuehrer.target_type();
  if (art == typeid(IoEx) || art == typeid(asio::strand<IoEx>)) {
    auto& kontext = static_cast<asio::io_context&>(asio::query(ausfuehrer, asio::execution::context));
    return asio::make_strand(asio::any_io_executor(kontext.get_executor()));
  }
  return asio::make_strand(ausfuehrer);
}

}  // namespace

// `strang` is built from `ex` and `sock` from `strang`; this works because they are declared in
// that order, which is what decides the order of construction.
Kern::Kern(asio::any_io_executor ausfuehrer, Identitaet identitaet)
    : ex(std::move(ausfuehrer)), strang(eigener_strang(ex)), sock(strang), ich(std::move(identitaet)) {}

Kern::~Kern() = default;

// The endpoint and its connections hold each other by shared pointers, so Kern's destructor would
// come too late to start the close. The last handle of the owner starts it instead.
EndGriff::~EndGriff() { k->schliessen_jetzt(); }

// Recorded on both sides: the map finds the connection for a packet, and the connection's own list
// tells which entries are its. An id already in the map would be moved to this connection.
void Kern::kennung_hinzu(VerbKern& v, const ngtcp2_cid& cid) {
  auto text = cid_text(cid.data, cid.datalen);
  kennungen[text] = v.shared_from_this();
  v.kennungen.push_back(std::move(text));
}

void Kern::kennung_weg(const ngtcp2_cid& cid) {
  auto text = cid_text(cid.data, cid.datalen);
  auto it = kennungen.find(text);
  if (it == kennungen.end()) return;
  auto& eigene = it->second->kennungen;
  std::erase(eigene, text);
  // Comes after the connection's list is changed, because the entry may hold the last reference to
  // it.
  kennungen.erase(it);
}

// Builds a connection from either side. `kopf` is needed for a server only, and `alpn_wahl`
// matters for a client only, as a server learns the protocol in hallo_geprueft(). A failure on the
// way returns an error and the half-built connection is freed by its destructor; nothing is
// entered in the endpoint's maps until all steps have worked.
Ergebnis<std::shared_ptr<VerbKern>> Kern::verbindung_anlegen(bool server, const sockaddr_storage& an,
                                                             socklen_t anlaenge, const ngtcp2_pkt_hd* kopf,
                                                             std::string_view alpn_wahl) {
  if (zu) return Fehler::io(IoArt::VerbindungVerloren, "Endpunkt geschlossen");
  auto v = std::make_shared<VerbKern>(shared_from_this());
  v->server = server;
  v->fern = an;
  v->herkunft = an;
  v->fernlen = anlaenge;
  const bool ueber_relais = relais_fuer(an) != nullptr;
  if (ueber_relais) {
    v->db.relais = true;
    v->db.relais_fern = an;
    v->db.relais_fernlen = anlaenge;
  }
  v->pfad.local.addr = reinterpret_cast<sockaddr*>(ueber_relais ? &lokal_relais : &lokal);
  // The size fits both labels, as both are sockaddr_in6.
  v->pfad.local.addrlen = sizeof lokal;
  v->pfad.remote.addr = reinterpret_cast<sockaddr*>(&v->fern);
  v->pfad.remote.addrlen = v->fernlen;
  v->alpn = std::string(alpn_wahl);

  ngtcp2_callbacks cb{};
  // Each side needs its own start: the server derives the first keys from the client's packet, the
  // client writes the first packet and may be told to retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = zufall;
  cb.get_new_connection_id = neue_kennung;
  cb.remove_connection_id = kennung_entfernt;
  cb.handshake_completed = handshake_fertig;
  cb.recv_stream_data = strom_daten;
  cb.acked_stream_data_offset = daten_bestaetigt;
  cb.stream_open = strom_auf;
  cb.stream_close = strom_zu;
  cb.stream_reset = strom_reset;
  // No stream_stop_sending: ngtcp2 calls it when WE stop reading, which
  // says nothing about our send direction. A STOP_SENDING from the peer
  // shows up in senden() as NGTCP2_ERR_STREAM_SHUT_WR.
  cb.extend_max_local_streams_bidi = mehr_stroeme;
  cb.extend_max_stream_data = mehr_strom_daten;
  cb.handshake_confirmed = handshake_bestaetigt;
  cb.recv_datagram = datagramm_da;
  cb.ack_datagram = datagramm_an;
  cb.lost_datagram = datagramm_weg;
  cb.path_validation = pfad_pruefung;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = jetzt();
  st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Windows grow with use up to these; reads hand credit back as they go,
  // so a 64 MiB frame flows through a smaller window without a stall.
  st.max_window = 48 * MIB;
  st.max_stream_window = 16 * MIB;
  // An acknowledgement for every eighth packet, not every second: on a fast
  // path the acknowledgements cost both sides as much as the data.
  st.ack_thresh = 8;
  if (ueber_relais) {
    // The Send indication's header must fit beside the packet.
    st.max_tx_udp_payload_size = 1452 - turn::Klient::ZUSATZ_V6;
    st.no_pmtud = 1;
  }

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = STROM_FENSTER_ANFANG;
  tp.initial_max_stream_data_bidi_remote = STROM_FENSTER_ANFANG;
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = VERB_FENSTER_ANFANG;
  tp.initial_max_streams_bidi = 1;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = LEERLAUF;
  // Spare ids for the moves between the relay and a direct path.
  tp.active_connection_id_limit = 8;
  tp.max_datagram_frame_size = MAX_DATAGRAMM;

  ngtcp2_cid scid;
  scid.datalen = KENNUNG_LAENGE;
  randombytes_buf(scid.data, scid.datalen);
  int rv;
  if (server) {
    // The client compares this with the id it first sent to, so that nobody on the way can have
    // exchanged it. In the call below the client's source id becomes our destination id.
    tp.original_dcid = kopf->dcid;
    rv = ngtcp2_conn_server_new(&v->conn, &kopf->scid, &scid, &v->pfad, kopf->version, &cb, &st, &tp,
                                nullptr, v.get());
  } else {
    ngtcp2_cid dcid;
    // Made up by the client for its first packets, until the server answers with an id of its own.
    // QUIC asks for at least 8 unpredictable bytes here.
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&v->conn, &dcid, &scid, &v->pfad, NGTCP2_PROTO_VER_V1, &cb, &st, &tp,
                                nullptr, v.get());
  }
  if (rv != 0) return Fehler::io(IoArt::Sonst, std::string("ngtcp2: ") + ngtcp2_strerror(rv), rv);

  // No resumption: every handshake shows both certificates, which carry the ids.
  unsigned art = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  // The chain stops at the first call that fails, so `rv` holds that call's code for the message.
  if ((rv = gnutls_init(&v->tls, art)) != 0 || (rv = gnutls_priority_set_direct(v->tls, PRIORITAET, nullptr)) != 0 ||
      (rv = gnutls_credentials_set(v->tls, GNUTLS_CRD_CERTIFICATE, zert->nachweis())) != 0)
    return Fehler::io(IoArt::Sonst, std::string("gnutls: ") + gnutls_strerror(rv), rv);
  if (server) {
    // Without this demand a client could come without a certificate, and there would be no key to
    // know it by.
    gnutls_certificate_server_set_request(v->tls, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protokolle;
    for (auto& a : alpn)
      protokolle.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    // With an empty list no protocol is offered, none gets selected, and hallo_geprueft() refuses
    // every hello.
    if (!protokolle.empty())
      gnutls_alpn_set_protocols(v->tls, protokolle.data(), static_cast<unsigned>(protokolle.size()),
                                GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_hook_function(v->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, hallo_geprueft);
  } else {
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(v->alpn.data()), static_cast<unsigned>(v->alpn.size())};
    gnutls_alpn_set_protocols(v->tls, &p, 1, GNUTLS_ALPN_MANDATORY);
  }
  gnutls_session_set_verify_function(v->tls, zertifikat_pruefen);
  // `ref` is a member, so its address stays good as long as the session. It leads from the session
  // to this connection, which the hook, the certificate check and ngtcp2's helper all depend on.
  v->ref.get_conn = conn_holen;
  v->ref.user_data = v.get();
  gnutls_session_set_ptr(v->tls, &v->ref);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(v->tls)
              : ngtcp2_crypto_gnutls_configure_client_session(v->tls);
  if (rv != 0) return Fehler::io(IoArt::Sonst, "ngtcp2_crypto_gnutls", rv);
  ngtcp2_conn_set_tls_native_handle(v->conn, v->tls);
  ngtcp2_conn_set_keep_alive_timeout(v->conn, KEEP_ALIVE);

  kennung_hinzu(*v, scid);
  // The client goes on sending to the id it made up until it has seen ours. Without this entry,
  // its next Initial packet would start a second connection.
  if (server) kennung_hinzu(*v, kopf->dcid);
  alle.insert(v);
  return v;
}

namespace {

// Ports are left out, so all sockets behind one address share its bounds. An IPv4 address and its
// v4-mapped form count as different, because the families differ.
bool gleiche_adresse(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return false;
}

}  // namespace

// Counts the connections from others that are in handshake, open or finishing; dialled ones and
// those already closing do not use up room. Needs the endpoint's m. An address with 15 handshakes
// running gets one more, with 16 it is refused.
bool Kern::platz_fuer(const sockaddr_storage& von) const {
  std::size_t gesamt = 0, je_adresse = 0, handshakes = 0, handshakes_je_adresse = 0;
  for (const auto& v : alle) {
    // Read once, as another thread may change it between the two tests; this loop does not hold
    // the connection's lock.
    const VZustand z = v->z;
    if (!v->server || (z != VZustand::Handshake && z != VZustand::Offen && z != VZustand::Abschluss)) continue;
    bool hier = gleiche_adresse(v->herkunft, von);
    ++gesamt;
    je_adresse += hier;
    if (z == VZustand::Handshake) {
      ++handshakes;
      handshakes_je_adresse += hier;
    }
  }
  return gesamt < MAX_VERBINDUNGEN && je_adresse < MAX_JE_ADRESSE && handshakes < MAX_HANDSHAKES &&
         handshakes_je_adresse < MAX_HANDSHAKES_JE_ADRESSE;
}

// Refuses without creating a connection. The two ids change places, since the sender's source is
// our destination. If the packet cannot be written, nothing is sent.
void Kern::ablehnen(const ngtcp2_pkt_hd& kopf, const sockaddr_storage& an, socklen_t anlaenge) {
  std::uint8_t puffer[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_connection_close(puffer, sizeof puffer, kopf.version, &kopf.scid, &kopf.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) paket_senden(puffer, static_cast<std::size_t>(n), an, anlaenge);
}

// Takes one datagram from the socket to its connection: unpack it if a relay sent it, find the
// connection by id or accept a new one, lock it through `halter` and let it read. The caller must
// not hold Kern::m. On return `halter` may still hold the connection's lock, which spares locking
// anew for the next packet.
void Kern::datagramm(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& von,
                     socklen_t vonlaenge, Halter& halter, std::vector<std::shared_ptr<VerbKern>>& beruehrt,
                     bool ueber_relais) {
  {
    std::optional<Ausgepackt> ausgepackt;
    bool vom_relais;
    {
      // Held for this block only, because the nested call below locks m again.
      std::lock_guard l(m);
      vom_relais = !relais.empty() && relais_empfangen(daten, laenge, von, ausgepackt);
    }
    // What a TURN server sends without a relayed packet in it is its own business and ends here.
    if (vom_relais) {
      if (ausgepackt)
        datagramm(ausgepackt->daten.data(), ausgepackt->daten.size(), ausgepackt->von, ausgepackt->vonlaenge, halter,
                  beruehrt, true);
      return;
    }
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, daten, laenge, KENNUNG_LAENGE) != 0) return;
  std::shared_ptr<VerbKern> v;
  std::optional<ngtcp2_pkt_hd> abgelehnt;
  {
    // The loop may hold a connection's lock here: connection before endpoint.
    std::lock_guard l(m);
    auto it = kennungen.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != kennungen.end()) {
      v = it->second;
    } else {
      if (zu) return;
      ngtcp2_pkt_hd kopf;
      // Only a packet that can begin a connection passes. A late one for a connection long gone is
      // dropped without an answer.
      if (ngtcp2_accept(&kopf, daten, laenge) != 0) return;
      if (!platz_fuer(von)) abgelehnt = kopf;
      if (!abgelehnt) {
        auto neu = verbindung_anlegen(true, von, vonlaenge, &kopf, "");
        if (!neu) return;
        v = *neu;
      }
    }
  }
  if (abgelehnt) {
    // Outside the endpoint's lock: the close may go through a relay.
    ablehnen(*abgelehnt, von, vonlaenge);
    return;
  }
  // Kern::m is released by now, as the lock order demands, and `halter` lets go of the previous
  // connection before it locks this one.
  halter.nehmen(v);
  // While closing, each packet that arrives is answered with the stored close, in case the peer
  // missed the earlier one; ngtcp2 is no longer asked.
  if (v->z == VZustand::Schliessend) {
    if (!v->schliesspaket.empty()) paket_senden(v->schliesspaket.data(), v->schliesspaket.size(), von, vonlaenge);
    return;
  }
  if (v->z == VZustand::Entwaessern || v->z == VZustand::Weg) return;
  int rv = v->lesen_paket(daten, laenge, reinterpret_cast<const sockaddr*>(&von), vonlaenge, ueber_relais);
  // Listed once, however many packets of the batch it gets, and also when reading failed.
  if (std::find(beruehrt.begin(), beruehrt.end(), v) == beruehrt.end()) beruehrt.push_back(v);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(v->conn, &cc);
    SchliessGrund g{cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? SchliessGrund::Art::Partner
                                                                                   : SchliessGrund::Art::Transport,
                    cc.error_code, grund_text(cc)};
    v->beenden(std::move(g), VZustand::Entwaessern);
    // QUIC asks for at least three probe timeouts of draining, so that late packets still find the
    // connection: 300 ms for a timeout of 100 ms. It has to be set before uhr_stellen(), which
    // reads it.
    v->weg_frist = jetzt() + 3 * ngtcp2_conn_get_pto(v->conn);
    v->uhr_stellen();
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    // ngtcp2 wants the connection dropped silently, so there is no close and no waiting period.
    v->beenden(SchliessGrund{SchliessGrund::Art::Transport, 0, "verworfen"}, VZustand::Weg);
    v->entfernen();
  } else {
    // All other errors end here, among them the callback failures for a wrong key or protocol.
    v->transport_fehler(rv);
  }
}

}  // namespace fennik::plattform::quic::intern
