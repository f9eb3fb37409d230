// The send path: what ngtcp2 writes goes to the packet's own path, in runs
// of equal size for segmentation offload; what the socket does not take is
// kept until it is writable.

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

constexpr std::size_t MAX_PAKETE_JE_RUNDE = 128;
constexpr std::size_t STAPEL_BYTES = 65000;  // UDP datagram limit for one offloaded run
constexpr std::size_t MAX_SEGMENTE = 64;     // the kernel's limit per offloaded run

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
  assert(k->strang.running_in_this_thread());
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
  bool datagramm_versucht = false;
  for (;;) {
    StromKern* s = nullptr;
    ngtcp2_ssize n = 0;
    ngtcp2_ssize datenlaenge = -1;
    std::uint8_t* puffer = stapel.data() + lauf_ende;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    bool probe = false;
    if (!datagramme.empty() && !datagramm_versucht) {
      // Our own frames first: they are few and small.
      datagramm_versucht = true;
      auto& d = datagramme.front();
      ngtcp2_vec dv{d.daten.data(), d.daten.size()};
      int genommen = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, puffer, max_paket, &genommen,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, d.id, &dv, 1, ts);
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // The peer takes no DATAGRAM frames (or not this large).
        datagramme.pop_front();
        datagramm_versucht = false;
        continue;
      }
      if (n < 0) {
        lauf_senden();
        transport_fehler(static_cast<int>(n));
        return;
      }
      if (genommen) {
        datagramme.pop_front();
        datagramm_versucht = false;
      }
      if (n == 0) continue;
    } else {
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
      probe = s && !s->hat_daten();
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
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, puffer, max_paket, &datenlaenge, flags, sid, vecs, nvec,
                                    ts);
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
    }
    if (s && !probe && datenlaenge >= 0)
      vorruecken(*s, static_cast<std::size_t>(datenlaenge), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
    auto laenge = static_cast<std::size_t>(n);
    // The connection's own path, not a probe's.
    pfad_merken(*ngtcp2_conn_get_path(conn));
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
  if (!resets.empty()) {
    for (auto id : resets) {
      auto it = stroeme.find(id);
      if (it == stroeme.end() || !it->second->reset_wunsch) continue;
      ngtcp2_conn_shutdown_stream_write(conn, id, *it->second->reset_wunsch);
      it->second->reset_wunsch.reset();
    }
    resets.clear();
    begrenzt = true;  // the RESET_STREAM frames go in the next round
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Let the socket loop read in between, then go on.
  if (begrenzt) senden_bald();
  uhr_stellen();
}

void VerbKern::senden_bald() {
  if (runde_geplant) return;
  runde_geplant = true;
  asio::post(k->strang, [w = weak_from_this()] {
    if (auto v = w.lock()) {
      Riegel l(*v);
      v->runde_geplant = false;
      v->senden();
    }
  });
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

bool Kern::paket_senden(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an,
                        socklen_t anlaenge) {
  // Never with m held: the relays are guarded by it.
  if (fd < 0) return true;
  {
    std::lock_guard l(m);
    if (auto* r = relais_fuer(an)) return relais_senden(*r, daten, laenge, an);
  }
  return roh_senden(daten, laenge, an, anlaenge);
}

bool Kern::roh_senden(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an,
                      socklen_t anlaenge) {
  // Also from outside the strand (closes): the socket must not be closed
  // or replaced meanwhile.
  std::lock_guard l(sock_m);
  if (fd < 0) return true;
  ssize_t r;
  do {
    r = ::sendto(fd, daten, laenge, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&an), anlaenge);
  } while (r < 0 && errno == EINTR);
  // Only a full send buffer keeps a packet; other errors drop it, as a lost one.
  return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void Kern::schreibbar_warten() {
  std::lock_guard l(m);
  if (wartet_schreibbar) return;
  wartet_schreibbar = true;
  asio::post(strang, [schwach = weak_from_this()] {
    auto selbst = schwach.lock();
    if (!selbst) return;
    selbst->sock.async_wait(asio::socket_base::wait_write, [schwach](std::error_code ec) {
      auto k = schwach.lock();
      if (!k) return;
      std::vector<std::shared_ptr<VerbKern>> verbindungen;
      {
        std::lock_guard l(k->m);
        k->wartet_schreibbar = false;
        if (ec || k->zu) return;
        verbindungen.assign(k->alle.begin(), k->alle.end());
      }
      for (auto& v : verbindungen) {
        Riegel l(*v);
        if (!v->wartend.empty()) v->senden();
      }
    });
  });
}

std::size_t Kern::stapel_senden(const std::uint8_t* daten, std::size_t gesamt, std::size_t groesse,
                                std::size_t anzahl, const sockaddr_storage& an, socklen_t anlaenge) {
  if (fd < 0) return anzahl;
  // Through a relay each packet is an indication of its own.
  bool ueber_relais;
  {
    std::lock_guard l(m);
    ueber_relais = relais_fuer(an) != nullptr;
  }
  if (anzahl > 1 && gso && !ueber_relais) {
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

}  // namespace fennik::plattform::quic::intern
