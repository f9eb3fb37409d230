// The ngtcp2 side of the endpoint: callbacks, sending, timers, closing.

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

constexpr std::size_t KENNUNG_LAENGE = 16;
constexpr Zeit MS = 1'000'000;
constexpr Zeit SEKUNDE = 1'000 * MS;
// Written data may reach the peer before a local close goes out.
constexpr Zeit ABSCHLUSS_FRIST = 1 * SEKUNDE;
// A CONNECTION_CLOSE goes out again this often (one PTO apart) besides the
// answer to every packet from the peer, so that one lost datagram does not
// leave the peer waiting for its idle timeout.
constexpr int SCHLUSS_WIEDERHOLUNGEN = 2;
// Pings keep an idle connection alive; a peer that stops answering is
// given up after the idle timeout.
constexpr Zeit LEERLAUF = 120 * SEKUNDE;
constexpr Zeit KEEP_ALIVE = 15 * SEKUNDE;
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// Before its owner has it, a connection gets one stream and small credit;
// streams grow their windows as their reader keeps up (ngtcp2's tuning).
constexpr std::uint64_t STROM_FENSTER_ANFANG = 64 * KIB;
constexpr std::uint64_t VERB_FENSTER_ANFANG = 64 * KIB;
constexpr std::uint64_t VERB_FENSTER_DANACH = 16 * MIB;
// Streams the peer may have open that the owner has not taken yet.
constexpr std::uint64_t UNGENOMMENE_STROEME = 16;
// Bounds on connections from others; what is over them is refused at once.
constexpr std::size_t MAX_VERBINDUNGEN = 256;
constexpr std::size_t MAX_JE_ADRESSE = 32;
constexpr std::size_t MAX_HANDSHAKES = 64;
constexpr std::size_t MAX_HANDSHAKES_JE_ADRESSE = 16;
constexpr std::size_t MAX_EINGANG = 32;
constexpr std::size_t MAX_PAKETE_JE_RUNDE = 128;
constexpr std::size_t STAPEL_BYTES = 65000;  // UDP datagram limit for one offloaded run
constexpr std::size_t MAX_SEGMENTE = 64;     // the kernel's limit per offloaded run

constexpr const char* PRIORITAET =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

VerbKern* vk(void* ud) { return static_cast<VerbKern*>(ud); }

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

int neue_kennung(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t laenge, void* ud) {
  auto* v = vk(ud);
  randombytes_buf(cid->data, laenge);
  cid->datalen = laenge;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, v->k->reset_geheimnis.data(),
                                                    v->k->reset_geheimnis.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  v->k->kennung_hinzu(*v, *cid);
  return 0;
}

int kennung_entfernt(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  vk(ud)->k->kennung_weg(*cid);
  return 0;
}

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
    v->schluessel_falsch = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  v->gegenstelle = *schluessel;
  v->z = VZustand::Offen;
  v->handshake_w.alle_wecken();
  return 0;
}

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
    // Small arrivals share blocks: one allocation per block, not per packet.
    if (s.rein.empty() || s.rein.back().capacity() - s.rein.back().size() < laenge) {
      s.rein.emplace_back();
      s.rein.back().reserve(std::max<std::size_t>(laenge, 64 * 1024));
    }
    s.rein.back().insert(s.rein.back().end(), daten, daten + laenge);
    // Connection credit comes back once the bytes sit in the stream's own
    // buffer, which its stream window bounds: a stream nobody reads can
    // never hold up another one.
    ngtcp2_conn_extend_max_offset(conn, laenge);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_da = true;
  s.leser.alle_wecken();
  return 0;
}

int daten_bestaetigt(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t laenge,
                     void* ud, void*) {
  auto* v = vk(ud);
  auto it = v->stroeme.find(id);
  if (it == v->stroeme.end()) return 0;
  StromKern& s = *it->second;
  s.bestaetigt = std::max(s.bestaetigt, offset + laenge);
  while (!s.raus.empty() && s.raus_basis + s.raus.front().size() <= s.bestaetigt && s.raus_idx > 0) {
    s.raus_basis += s.raus.front().size();
    s.raus.pop_front();
    --s.raus_idx;
  }
  s.schreiber.alle_wecken();
  return 0;
}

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
    s.raus.clear();
    s.raus_idx = 0;
    s.raus_off = 0;
    s.leser.alle_wecken();
    s.schreiber.alle_wecken();
    v->stroeme.erase(it);
  }
  return 0;
}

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
  v->gegenstelle = *schluessel;
  return 0;
}

// Server: refuse a protocol outside the list before anything else happens;
// only a connection with an accepted protocol reaches the owner.
int hallo_geprueft(gnutls_session_t sitzung, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* v = aus_sitzung(sitzung);
  gnutls_datum_t gewaehlt{};
  if (gnutls_alpn_get_selected_protocol(sitzung, &gewaehlt) != 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  std::string alpn(reinterpret_cast<const char*>(gewaehlt.data), gewaehlt.size);
  auto& liste = v->k->alpn;
  if (std::find(liste.begin(), liste.end(), alpn) == liste.end()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  v->alpn = alpn;
  if (!v->dem_eigentuemer_gemeldet && !v->k->zu) {
    if (v->k->eingang.size() >= MAX_EINGANG) return GNUTLS_E_INTERNAL_ERROR;
    v->dem_eigentuemer_gemeldet = true;
    v->k->eingang.push_back(v->shared_from_this());
    v->k->eingang_w.alle_wecken();
  }
  return 0;
}

std::string grund_text(const ngtcp2_connection_close_error& cc) {
  if (!cc.reason || cc.reasonlen == 0) return {};
  return std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
}

}  // namespace

Zeit jetzt() {
  return static_cast<Zeit>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// ---------------------------------------------------------------- VerbKern

VerbKern::VerbKern(std::shared_ptr<Kern> kern) : k(std::move(kern)), uhr(k->strang) {}

VerbKern::~VerbKern() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

VerbGriff::~VerbGriff() {
  std::lock_guard l(v->k->m);
  v->schliessen_lokal(0, "");
}

std::shared_ptr<StromKern> VerbKern::strom_anlegen(std::int64_t id) {
  auto s = std::make_shared<StromKern>();
  s->id = id;
  s->v = this;
  stroeme.emplace(id, s);
  return s;
}

void VerbKern::uebergeben() {
  if (ist_uebergeben || z != VZustand::Offen) return;
  ist_uebergeben = true;
  ngtcp2_conn_extend_max_offset(conn, VERB_FENSTER_DANACH);
  ngtcp2_conn_extend_max_streams_bidi(conn, UNGENOMMENE_STROEME - 1);
  senden();
}

void VerbKern::strom_genommen() {
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  senden();
}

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
  auto selbst = shared_from_this();
  z = VZustand::Weg;
  for (auto& kennung : kennungen) k->kennungen.erase(kennung);
  kennungen.clear();
  k->alle.erase(selbst);
  geplant = UINT64_MAX;
  uhr.cancel();
  alle_wecken();
}

int VerbKern::lesen_paket(const std::uint8_t* daten, std::size_t laenge, const sockaddr* von,
                          socklen_t vonlaenge) {
  ngtcp2_path p = pfad;
  p.remote.addr = const_cast<sockaddr*>(von);
  p.remote.addrlen = vonlaenge;
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(conn, &p, &pi, daten, laenge, jetzt());
}

void VerbKern::transport_fehler(int liberr) {
  auto selbst = shared_from_this();
  if (z == VZustand::Schliessend || z == VZustand::Entwaessern || z == VZustand::Weg) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn),
                                                                nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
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
  beenden(SchliessGrund{SchliessGrund::Art::Transport, cc.error_code, ngtcp2_strerror(liberr)},
          VZustand::Schliessend);
  schliessend_werden();
}

void VerbKern::schliessend_werden() {
  z = VZustand::Schliessend;
  Zeit t = jetzt();
  Zeit pto = ngtcp2_conn_get_pto(conn);
  weg_frist = t + 3 * pto;
  wiederholungen = schliesspaket.empty() ? 0 : SCHLUSS_WIEDERHOLUNGEN;
  wiederholung_zeit = t + pto;
  uhr_stellen();
}

void VerbKern::schliessen_lokal(std::uint64_t code, std::string_view text) {
  if (z != VZustand::Handshake && z != VZustand::Offen) return;
  auto selbst = shared_from_this();
  bool im_handshake = z == VZustand::Handshake;
  beenden(SchliessGrund{SchliessGrund::Art::Lokal, code, std::string(text)}, VZustand::Abschluss);
  schliess_code = code;
  schliess_text = std::string(text);
  abschluss_frist = im_handshake ? 0 : jetzt() + ABSCHLUSS_FRIST;
  senden();
  abschluss_pruefen();
}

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
  std::vector<std::uint8_t> puffer(1500 + schliess_text.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, puffer.data(), puffer.size(), &cc, jetzt());
  if (n > 0) {
    pfad_merken(ps.path);
    puffer.resize(static_cast<std::size_t>(n));
    schliesspaket = std::move(puffer);
    k->paket_senden(schliesspaket.data(), schliesspaket.size(), fern, fernlen);
  }
  schliessend_werden();
}

namespace {

// Moves the send position of `s` on by `n` bytes handed to ngtcp2.
void vorruecken(StromKern& s, std::size_t n, bool fin) {
  s.gesendet += n;
  while (n > 0) {
    std::size_t rest = s.raus[s.raus_idx].size() - s.raus_off;
    std::size_t schritt = std::min(rest, n);
    s.raus_off += schritt;
    n -= schritt;
    if (s.raus_off == s.raus[s.raus_idx].size()) {
      ++s.raus_idx;
      s.raus_off = 0;
    }
  }
  if (fin && s.gesendet == s.geschrieben) s.fin_gesendet = true;
}

}  // namespace

void VerbKern::senden() {
  if (z == VZustand::Schliessend || z == VZustand::Entwaessern || z == VZustand::Weg) return;
  auto selbst = shared_from_this();
  Zeit ts = jetzt();
  std::size_t max_paket = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn),
                                                NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  // Packets of this round collect back to back and leave in runs of equal
  // size (segmentation offload wants that), at most 64 KiB a run.
  // What the socket did not take last time goes first; while it stays
  // full, nothing new is written.
  if (!wartend_leeren()) return;
  auto& stapel = k->stapel;
  if (stapel.size() < STAPEL_BYTES + NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE)
    stapel.resize(STAPEL_BYTES + NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  // A run goes to one address: each packet to the path ngtcp2 wrote it for.
  std::size_t lauf_anfang = 0, lauf_ende = 0, lauf_groesse = 0, lauf_zahl = 0;
  sockaddr_storage lauf_an{};
  socklen_t lauf_anlaenge = 0;
  bool voll = false;
  auto lauf_senden = [&] {
    if (lauf_zahl > 0) {
      std::size_t raus = k->stapel_senden(stapel.data() + lauf_anfang, lauf_ende - lauf_anfang, lauf_groesse,
                                          lauf_zahl, lauf_an, lauf_anlaenge);
      if (raus < lauf_zahl) {
        behalten(stapel.data() + lauf_anfang + raus * lauf_groesse, lauf_ende - lauf_anfang - raus * lauf_groesse,
                 lauf_groesse, lauf_zahl - raus, lauf_an, lauf_anlaenge);
        voll = true;
      }
    }
    lauf_anfang = lauf_ende = 0;
    lauf_zahl = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Bursts as large as ngtcp2's send quantum allows.
  std::size_t max_pakete = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_paket, 1,
                                                   MAX_PAKETE_JE_RUNDE);

  std::deque<std::int64_t> liste;
  liste.swap(sendeliste);
  std::vector<std::int64_t> blockiert;
  std::size_t pakete = 0;
  bool begrenzt = false;
  for (;;) {
    StromKern* s = nullptr;
    while (!liste.empty()) {
      auto it = stroeme.find(liste.front());
      if (it == stroeme.end() || !it->second->hat_zu_senden()) {
        if (it != stroeme.end()) it->second->in_sendeliste = false;
        liste.pop_front();
        continue;
      }
      s = it->second.get();
      break;
    }
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    bool probe = s && !s->hat_daten();
    if (probe) {
      sid = s->id;
      liste.pop_front();
      blockiert.push_back(sid);
    } else if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::size_t idx = s->raus_idx, off = s->raus_off;
      while (idx < s->raus.size() && nvec < std::size(vecs)) {
        vecs[nvec].base = s->raus[idx].data() + off;
        vecs[nvec].len = s->raus[idx].size() - off;
        ++nvec;
        ++idx;
        off = 0;
      }
      if (s->fin_wunsch && idx == s->raus.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datenlaenge = -1;
    std::uint8_t* puffer = stapel.data() + lauf_ende;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, puffer, max_paket, &datenlaenge, flags, sid,
                                       vecs, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        vorruecken(*s, static_cast<std::size_t>(datenlaenge), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (!probe) {
          blockiert.push_back(sid);
          liste.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Not closed by us: the peer sent STOP_SENDING.
        if (!s->senden_zu && !s->fin_gesendet) s->gestoppt = true;
        s->in_sendeliste = false;
        s->schreiber.alle_wecken();
        if (probe) std::erase(blockiert, sid);
        else liste.pop_front();
        continue;
      }
      lauf_senden();
      transport_fehler(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    if (s && !probe && datenlaenge >= 0)
      vorruecken(*s, static_cast<std::size_t>(datenlaenge), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
    auto laenge = static_cast<std::size_t>(n);
    pfad_merken(ps.path);
    const bool anderes_ziel =
        lauf_zahl > 0 && (lauf_anlaenge != ps.path.remote.addrlen ||
                          std::memcmp(&lauf_an, ps.path.remote.addr, lauf_anlaenge) != 0);
    if (lauf_zahl > 0 && (laenge > lauf_groesse || anderes_ziel)) {
      // Cannot join the run: it leaves first, and this packet starts the next.
      std::size_t hier = lauf_ende;
      lauf_senden();
      std::memmove(stapel.data(), stapel.data() + hier, laenge);
    }
    if (lauf_zahl == 0) {
      lauf_groesse = laenge;
      std::memcpy(&lauf_an, ps.path.remote.addr, ps.path.remote.addrlen);
      lauf_anlaenge = static_cast<socklen_t>(ps.path.remote.addrlen);
    }
    lauf_ende += laenge;
    ++lauf_zahl;
    if (voll) {
      // The socket is full: this packet waits with the others.
      lauf_anfang = lauf_ende - laenge;
      lauf_zahl = 1;
      lauf_groesse = laenge;
      behalten(stapel.data() + lauf_anfang, laenge, laenge, 1, lauf_an, lauf_anlaenge);
      lauf_anfang = lauf_ende = lauf_zahl = 0;
      break;
    }
    if (laenge < lauf_groesse || lauf_ende + max_paket > STAPEL_BYTES || lauf_zahl >= MAX_SEGMENTE) lauf_senden();
    if (voll) break;
    if (s && !probe && !liste.empty() && liste.front() == sid) {
      // Streams take turns packet by packet.
      liste.pop_front();
      liste.push_back(sid);
    }
    if (++pakete >= max_pakete) {
      begrenzt = true;
      break;
    }
  }
  lauf_senden();
  if (voll) {
    begrenzt = false;
    k->schreibbar_warten();
  }
  for (auto id : liste) sendeliste.push_back(id);
  for (auto id : blockiert) sendeliste.push_back(id);
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (begrenzt) {
    // Let the socket loop read in between, then go on.
    asio::post(k->strang, [w = weak_from_this()] {
      if (auto v = w.lock()) {
        std::lock_guard l(v->k->m);
        v->senden();
      }
    });
  }
  uhr_stellen();
}

void VerbKern::pfad_merken(const ngtcp2_path& p) {
  if (p.remote.addrlen == 0 || p.remote.addrlen > sizeof fern) return;
  std::memcpy(&fern, p.remote.addr, p.remote.addrlen);
  fernlen = static_cast<socklen_t>(p.remote.addrlen);
}

void VerbKern::behalten(const std::uint8_t* daten, std::size_t gesamt, std::size_t groesse, std::size_t zahl,
                        const sockaddr_storage& an, socklen_t anlaenge) {
  wartend.push_back(WartenderLauf{std::vector<std::uint8_t>(daten, daten + gesamt), groesse, zahl, an, anlaenge});
}

bool VerbKern::wartend_leeren() {
  while (!wartend.empty()) {
    auto& lauf = wartend.front();
    std::size_t raus = k->stapel_senden(lauf.daten.data(), lauf.daten.size(), lauf.groesse, lauf.zahl, lauf.an,
                                        lauf.anlaenge);
    if (raus < lauf.zahl) {
      lauf.daten.erase(lauf.daten.begin(), lauf.daten.begin() + static_cast<std::ptrdiff_t>(raus * lauf.groesse));
      lauf.zahl -= raus;
      k->schreibbar_warten();
      return false;
    }
    wartend.pop_front();
  }
  return true;
}

void VerbKern::uhr_stellen() {
  Zeit ablauf_zeit = UINT64_MAX;
  switch (z) {
    case VZustand::Weg: return;
    case VZustand::Schliessend:
      ablauf_zeit = weg_frist;
      if (wiederholungen > 0) ablauf_zeit = std::min(ablauf_zeit, wiederholung_zeit);
      break;
    case VZustand::Entwaessern: ablauf_zeit = weg_frist; break;
    case VZustand::Abschluss: ablauf_zeit = std::min(ngtcp2_conn_get_expiry(conn), abschluss_frist); break;
    default: ablauf_zeit = ngtcp2_conn_get_expiry(conn);
  }
  if (ablauf_zeit == UINT64_MAX || ablauf_zeit >= geplant) return;
  geplant = ablauf_zeit;
  Zeit t = jetzt();
  auto warte = std::chrono::nanoseconds(ablauf_zeit > t ? ablauf_zeit - t : 0);
  uhr.expires_after(warte);
  uhr.async_wait(asio::bind_executor(k->strang, [w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto v = w.lock();
    if (!v) return;
    std::lock_guard l(v->k->m);
    v->geplant = UINT64_MAX;
    v->ablauf();
  }));
}

void VerbKern::ablauf() {
  auto selbst = shared_from_this();
  Zeit t = jetzt();
  switch (z) {
    case VZustand::Weg: return;
    case VZustand::Schliessend:
      if (t >= weg_frist) {
        entfernen();
        return;
      }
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
    case VZustand::Abschluss:
      if (t >= abschluss_frist) {
        abschluss_pruefen();
        return;
      }
      break;
    default: break;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, t);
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
  const auto& art = ausfuehrer.target_type();
  if (art == typeid(IoEx) || art == typeid(asio::strand<IoEx>)) {
    auto& kontext = static_cast<asio::io_context&>(asio::query(ausfuehrer, asio::execution::context));
    return asio::make_strand(asio::any_io_executor(kontext.get_executor()));
  }
  return asio::make_strand(ausfuehrer);
}

}  // namespace

Kern::Kern(asio::any_io_executor ausfuehrer, Identitaet identitaet)
    : ex(std::move(ausfuehrer)), strang(eigener_strang(ex)), sock(strang), ich(std::move(identitaet)) {}

Kern::~Kern() = default;

EndGriff::~EndGriff() { k->schliessen_jetzt(); }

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
  kennungen.erase(it);
}

bool Kern::paket_senden(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an,
                        socklen_t anlaenge) {
  if (fd < 0) return true;
  ssize_t r;
  do {
    r = ::sendto(fd, daten, laenge, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&an), anlaenge);
  } while (r < 0 && errno == EINTR);
  // Only a full send buffer keeps a packet; other errors drop it, as a lost one.
  return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void Kern::schreibbar_warten() {
  if (wartet_schreibbar) return;
  wartet_schreibbar = true;
  asio::post(strang, [schwach = weak_from_this()] {
    auto selbst = schwach.lock();
    if (!selbst) return;
    selbst->sock.async_wait(asio::socket_base::wait_write, [schwach](std::error_code ec) {
      auto k = schwach.lock();
      if (!k) return;
      std::lock_guard l(k->m);
      k->wartet_schreibbar = false;
      if (ec || k->zu) return;
      auto verbindungen = std::vector<std::shared_ptr<VerbKern>>(k->alle.begin(), k->alle.end());
      for (auto& v : verbindungen)
        if (!v->wartend.empty()) v->senden();
    });
  });
}

std::size_t Kern::stapel_senden(const std::uint8_t* daten, std::size_t gesamt, std::size_t groesse,
                                std::size_t anzahl, const sockaddr_storage& an, socklen_t anlaenge) {
  if (fd < 0) return anzahl;
  if (anzahl > 1 && gso) {
    iovec iov{const_cast<std::uint8_t*>(daten), gesamt};
    alignas(cmsghdr) char steuer[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&an);
    msg.msg_namelen = anlaenge;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = steuer;
    msg.msg_controllen = sizeof steuer;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto segment = static_cast<std::uint16_t>(groesse);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ssize_t r;
    do {
      r = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return anzahl;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return anzahl;
    gso = false;  // no offload here: one datagram each from now on
  }
  for (std::size_t i = 0, ab = 0; i < anzahl; ++i, ab += groesse)
    if (!paket_senden(daten + ab, std::min(groesse, gesamt - ab), an, anlaenge)) return i;
  return anzahl;
}

Ergebnis<std::shared_ptr<VerbKern>> Kern::verbindung_anlegen(bool server, const sockaddr_storage& an,
                                                             socklen_t anlaenge, const ngtcp2_pkt_hd* kopf,
                                                             std::string_view alpn_wahl) {
  auto v = std::make_shared<VerbKern>(shared_from_this());
  v->server = server;
  v->fern = an;
  v->fernlen = anlaenge;
  v->pfad.local.addr = reinterpret_cast<sockaddr*>(&lokal);
  v->pfad.local.addrlen = sizeof lokal;
  v->pfad.remote.addr = reinterpret_cast<sockaddr*>(&v->fern);
  v->pfad.remote.addrlen = v->fernlen;
  v->alpn = std::string(alpn_wahl);

  ngtcp2_callbacks cb{};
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

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = jetzt();
  st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Windows grow with use up to these; reads hand credit back as they go,
  // so a 64 MiB frame flows through a smaller window without a stall.
  st.max_window = 48 * MIB;
  st.max_stream_window = 16 * MIB;

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = STROM_FENSTER_ANFANG;
  tp.initial_max_stream_data_bidi_remote = STROM_FENSTER_ANFANG;
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = VERB_FENSTER_ANFANG;
  tp.initial_max_streams_bidi = 1;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = LEERLAUF;
  tp.active_connection_id_limit = 4;

  ngtcp2_cid scid;
  scid.datalen = KENNUNG_LAENGE;
  randombytes_buf(scid.data, scid.datalen);
  int rv;
  if (server) {
    tp.original_dcid = kopf->dcid;
    rv = ngtcp2_conn_server_new(&v->conn, &kopf->scid, &scid, &v->pfad, kopf->version, &cb, &st, &tp,
                                nullptr, v.get());
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&v->conn, &dcid, &scid, &v->pfad, NGTCP2_PROTO_VER_V1, &cb, &st, &tp,
                                nullptr, v.get());
  }
  if (rv != 0) return Fehler::io(IoArt::Sonst, std::string("ngtcp2: ") + ngtcp2_strerror(rv), rv);

  // No resumption: every handshake shows both certificates, which carry the ids.
  unsigned art = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if ((rv = gnutls_init(&v->tls, art)) != 0 || (rv = gnutls_priority_set_direct(v->tls, PRIORITAET, nullptr)) != 0 ||
      (rv = gnutls_credentials_set(v->tls, GNUTLS_CRD_CERTIFICATE, zert->nachweis())) != 0)
    return Fehler::io(IoArt::Sonst, std::string("gnutls: ") + gnutls_strerror(rv), rv);
  if (server) {
    gnutls_certificate_server_set_request(v->tls, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protokolle;
    for (auto& a : alpn)
      protokolle.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    if (!protokolle.empty())
      gnutls_alpn_set_protocols(v->tls, protokolle.data(), static_cast<unsigned>(protokolle.size()),
                                GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_hook_function(v->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, hallo_geprueft);
  } else {
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(v->alpn.data()), static_cast<unsigned>(v->alpn.size())};
    gnutls_alpn_set_protocols(v->tls, &p, 1, GNUTLS_ALPN_MANDATORY);
  }
  gnutls_session_set_verify_function(v->tls, zertifikat_pruefen);
  v->ref.get_conn = conn_holen;
  v->ref.user_data = v.get();
  gnutls_session_set_ptr(v->tls, &v->ref);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(v->tls)
              : ngtcp2_crypto_gnutls_configure_client_session(v->tls);
  if (rv != 0) return Fehler::io(IoArt::Sonst, "ngtcp2_crypto_gnutls", rv);
  ngtcp2_conn_set_tls_native_handle(v->conn, v->tls);
  ngtcp2_conn_set_keep_alive_timeout(v->conn, KEEP_ALIVE);

  kennung_hinzu(*v, scid);
  if (server) kennung_hinzu(*v, kopf->dcid);
  alle.insert(v);
  return v;
}

namespace {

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

bool Kern::platz_fuer(const sockaddr_storage& von) const {
  std::size_t gesamt = 0, je_adresse = 0, handshakes = 0, handshakes_je_adresse = 0;
  for (const auto& v : alle) {
    if (!v->server || (v->z != VZustand::Handshake && v->z != VZustand::Offen && v->z != VZustand::Abschluss))
      continue;
    bool hier = gleiche_adresse(v->fern, von);
    ++gesamt;
    je_adresse += hier;
    if (v->z == VZustand::Handshake) {
      ++handshakes;
      handshakes_je_adresse += hier;
    }
  }
  return gesamt < MAX_VERBINDUNGEN && je_adresse < MAX_JE_ADRESSE && handshakes < MAX_HANDSHAKES &&
         handshakes_je_adresse < MAX_HANDSHAKES_JE_ADRESSE;
}

void Kern::ablehnen(const ngtcp2_pkt_hd& kopf, const sockaddr_storage& an, socklen_t anlaenge) {
  std::uint8_t puffer[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_connection_close(puffer, sizeof puffer, kopf.version, &kopf.scid, &kopf.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) paket_senden(puffer, static_cast<std::size_t>(n), an, anlaenge);
}

void Kern::datagramm(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& von,
                     socklen_t vonlaenge, std::vector<std::shared_ptr<VerbKern>>& beruehrt) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, daten, laenge, KENNUNG_LAENGE) != 0) return;
  std::shared_ptr<VerbKern> v;
  auto it = kennungen.find(cid_text(vc.dcid, vc.dcidlen));
  if (it != kennungen.end()) {
    v = it->second;
    if (v->z == VZustand::Schliessend) {
      if (!v->schliesspaket.empty()) paket_senden(v->schliesspaket.data(), v->schliesspaket.size(), von, vonlaenge);
      return;
    }
    if (v->z == VZustand::Entwaessern || v->z == VZustand::Weg) return;
  } else {
    if (zu) return;
    ngtcp2_pkt_hd kopf;
    if (ngtcp2_accept(&kopf, daten, laenge) != 0) return;
    if (!platz_fuer(von)) {
      ablehnen(kopf, von, vonlaenge);
      return;
    }
    auto neu = verbindung_anlegen(true, von, vonlaenge, &kopf, "");
    if (!neu) return;
    v = *neu;
  }
  int rv = v->lesen_paket(daten, laenge, reinterpret_cast<const sockaddr*>(&von), vonlaenge);
  if (std::find(beruehrt.begin(), beruehrt.end(), v) == beruehrt.end()) beruehrt.push_back(v);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(v->conn, &cc);
    SchliessGrund g{cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? SchliessGrund::Art::Partner
                                                                                   : SchliessGrund::Art::Transport,
                    cc.error_code, grund_text(cc)};
    v->beenden(std::move(g), VZustand::Entwaessern);
    v->weg_frist = jetzt() + 3 * ngtcp2_conn_get_pto(v->conn);
    v->uhr_stellen();
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    v->beenden(SchliessGrund{SchliessGrund::Art::Transport, 0, "verworfen"}, VZustand::Weg);
    v->entfernen();
  } else {
    v->transport_fehler(rv);
  }
}

}  // namespace fennik::plattform::quic::intern
