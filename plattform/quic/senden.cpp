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

// Packets of one round collect back to back in the endpoint's stapel and
// leave in runs of equal size to one address (segmentation offload wants
// that), at most 64 KiB a run.
class Lauf {
 public:
  Lauf(VerbKern& v, std::size_t max_paket) : v_(v), stapel_(v.k->stapel), max_paket_(max_paket) {
    if (stapel_.size() < STAPEL_BYTES + NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE)
      stapel_.resize(STAPEL_BYTES + NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  }

  // Where ngtcp2 writes the next packet.
  std::uint8_t* platz() { return stapel_.data() + ende_; }

  // The packet just written at platz() joins the run, or starts the next.
  void anhaengen(std::size_t laenge, const ngtcp2_addr& an) {
    const bool anderes_ziel =
        zahl_ > 0 && (anlaenge_ != an.addrlen || std::memcmp(&an_, an.addr, anlaenge_) != 0);
    if (zahl_ > 0 && (laenge > groesse_ || anderes_ziel)) {
      // Cannot join the run: it leaves first, and this packet starts the next.
      std::size_t hier = ende_;
      senden();
      std::memmove(stapel_.data(), stapel_.data() + hier, laenge);
    }
    if (zahl_ == 0) {
      groesse_ = laenge;
      std::memcpy(&an_, an.addr, an.addrlen);
      anlaenge_ = static_cast<socklen_t>(an.addrlen);
    }
    ende_ += laenge;
    ++zahl_;
    if (voll_) {
      // The socket is full: this packet waits with the others.
      v_.behalten(stapel_.data() + ende_ - laenge, laenge, laenge, 1, an_, anlaenge_);
      anfang_ = ende_ = zahl_ = 0;
      return;
    }
    if (laenge < groesse_ || ende_ + max_paket_ > STAPEL_BYTES || zahl_ >= MAX_SEGMENTE) senden();
  }

  // What the run holds leaves; what the socket does not take is kept.
  void senden() {
    if (zahl_ > 0) {
      std::size_t raus = v_.k->stapel_senden(stapel_.data() + anfang_, ende_ - anfang_, groesse_, zahl_, an_,
                                             anlaenge_);
      if (raus < zahl_) {
        v_.behalten(stapel_.data() + anfang_ + raus * groesse_, ende_ - anfang_ - raus * groesse_, groesse_,
                    zahl_ - raus, an_, anlaenge_);
        voll_ = true;
      }
    }
    anfang_ = ende_ = 0;
    zahl_ = 0;
  }

  bool voll() const { return voll_; }

 private:
  VerbKern& v_;
  std::vector<std::uint8_t>& stapel_;
  std::size_t max_paket_;
  std::size_t anfang_ = 0, ende_ = 0, groesse_ = 0, zahl_ = 0;
  sockaddr_storage an_{};
  socklen_t anlaenge_ = 0;
  bool voll_ = false;
};

// One send round: our DATAGRAM frames, then the streams in turn, packet
// by packet, until ngtcp2 has nothing more, the burst is used up or the
// socket is full.
class Runde {
 public:
  explicit Runde(VerbKern& v)
      : v_(v),
        ts_(jetzt()),
        max_paket_(std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(v.conn),
                                         NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE)),
        // Bursts as large as ngtcp2's send quantum allows.
        max_pakete_(std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(v.conn) / max_paket_, 1,
                                            MAX_PAKETE_JE_RUNDE)),
        lauf_(v, max_paket_) {
    ngtcp2_path_storage_zero(&ps_);
    liste_.swap(v.sendeliste);
  }

  // False after a transport error: the connection is closing.
  bool schreiben() {
    for (;;) {
      Paket p;
      Schritt schritt = (!v_.datagramme.empty() && !datagramm_versucht_) ? datagramm_schreiben(p) : strom_schreiben(p);
      if (schritt == Schritt::Nochmal) continue;
      if (schritt == Schritt::Ende) break;
      if (schritt == Schritt::Fehler) {
        lauf_.senden();
        v_.transport_fehler(static_cast<int>(p.n));
        return false;
      }
      if (p.s && !p.probe && p.datenlaenge >= 0)
        vorruecken(*p.s, static_cast<std::size_t>(p.datenlaenge), p.flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      // The connection's own path, not a probe's.
      v_.pfad_merken(*ngtcp2_conn_get_path(v_.conn));
      lauf_.anhaengen(static_cast<std::size_t>(p.n), ps_.path.remote);
      if (lauf_.voll()) break;
      if (p.s && !p.probe && !liste_.empty() && liste_.front() == p.sid) {
        // Streams take turns packet by packet.
        liste_.pop_front();
        liste_.push_back(p.sid);
      }
      if (++pakete_ >= max_pakete_) {
        begrenzt_ = true;
        break;
      }
    }
    lauf_.senden();
    return true;
  }

  // Streams back into the list, resets handed to ngtcp2, the next round
  // and the timer planned.
  void abschliessen() {
    if (lauf_.voll()) {
      begrenzt_ = false;
      v_.k->schreibbar_warten();
    }
    for (auto id : liste_) v_.sendeliste.push_back(id);
    for (auto id : blockiert_) v_.sendeliste.push_back(id);
    if (!v_.resets.empty()) {
      for (auto id : v_.resets) {
        auto it = v_.stroeme.find(id);
        if (it == v_.stroeme.end() || !it->second->reset_wunsch) continue;
        ngtcp2_conn_shutdown_stream_write(v_.conn, id, *it->second->reset_wunsch);
        it->second->reset_wunsch.reset();
      }
      v_.resets.clear();
      begrenzt_ = true;  // the RESET_STREAM frames go in the next round
    }
    ngtcp2_conn_update_pkt_tx_time(v_.conn, ts_);
    // Let the socket loop read in between, then go on.
    if (begrenzt_) v_.senden_bald();
    v_.uhr_stellen();
  }

 private:
  enum class Schritt { Paket, Nochmal, Ende, Fehler };
  struct Paket {
    ngtcp2_ssize n = 0;  // packet length, or ngtcp2's error
    ngtcp2_ssize datenlaenge = -1;
    StromKern* s = nullptr;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool probe = false;  // a stream without data whose writer waits
  };

  // Our own frames first: they are few and small.
  Schritt datagramm_schreiben(Paket& p) {
    datagramm_versucht_ = true;
    auto& d = v_.datagramme.front();
    ngtcp2_vec dv{d.daten.data(), d.daten.size()};
    int genommen = 0;
    p.n = ngtcp2_conn_writev_datagram(v_.conn, &ps_.path, &pi_, lauf_.platz(), max_paket_, &genommen,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, d.id, &dv, 1, ts_);
    if (p.n == NGTCP2_ERR_INVALID_STATE || p.n == NGTCP2_ERR_INVALID_ARGUMENT) {
      // The peer takes no DATAGRAM frames (or not this large).
      v_.datagramme.pop_front();
      datagramm_versucht_ = false;
      return Schritt::Nochmal;
    }
    if (p.n < 0) return Schritt::Fehler;
    if (genommen) {
      v_.datagramme.pop_front();
      datagramm_versucht_ = false;
    }
    return p.n == 0 ? Schritt::Nochmal : Schritt::Paket;
  }

  // The next stream with something to send; streams with nothing drop out.
  StromKern* strom_waehlen() {
    while (!liste_.empty()) {
      auto it = v_.stroeme.find(liste_.front());
      if (it != v_.stroeme.end() && it->second->hat_zu_senden()) return it->second.get();
      if (it != v_.stroeme.end()) it->second->in_sendeliste = false;
      liste_.pop_front();
    }
    return nullptr;
  }

  // A packet with the next stream's bytes, over the send buffer's blocks
  // as they are; without a stream, whatever else ngtcp2 has to send.
  Schritt strom_schreiben(Paket& p) {
    p.s = strom_waehlen();
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    p.probe = p.s && !p.s->hat_daten();
    if (p.probe) {
      p.sid = p.s->id;
      liste_.pop_front();
      blockiert_.push_back(p.sid);
    } else if (p.s) {
      StromKern& s = *p.s;
      p.sid = s.id;
      p.flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::size_t idx = s.raus_idx, off = s.raus_off;
      while (idx < s.raus.size() && nvec < std::size(vecs)) {
        vecs[nvec].base = s.raus[idx].data() + off;
        vecs[nvec].len = s.raus[idx].size() - off;
        ++nvec;
        ++idx;
        off = 0;
      }
      if (s.fin_wunsch && idx == s.raus.size()) p.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    p.n = ngtcp2_conn_writev_stream(v_.conn, &ps_.path, &pi_, lauf_.platz(), max_paket_, &p.datenlaenge, p.flags,
                                    p.sid, vecs, nvec, ts_);
    if (p.n >= 0) return p.n == 0 ? Schritt::Ende : Schritt::Paket;
    if (p.n == NGTCP2_ERR_WRITE_MORE) {
      vorruecken(*p.s, static_cast<std::size_t>(p.datenlaenge), p.flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      return Schritt::Nochmal;
    }
    if (p.n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      if (!p.probe) {
        blockiert_.push_back(p.sid);
        liste_.pop_front();
      }
      return Schritt::Nochmal;
    }
    if (p.n == NGTCP2_ERR_STREAM_SHUT_WR || p.n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Not closed by us: the peer sent STOP_SENDING.
      StromKern& s = *p.s;
      if (!s.senden_zu && !s.fin_gesendet) s.gestoppt = true;
      s.in_sendeliste = false;
      s.schreiber.alle_wecken();
      if (p.probe) std::erase(blockiert_, p.sid);
      else liste_.pop_front();
      return Schritt::Nochmal;
    }
    return Schritt::Fehler;
  }

  VerbKern& v_;
  Zeit ts_;
  std::size_t max_paket_;
  std::size_t max_pakete_;
  Lauf lauf_;
  ngtcp2_path_storage ps_;
  ngtcp2_pkt_info pi_{};
  std::deque<std::int64_t> liste_;
  std::vector<std::int64_t> blockiert_;
  std::size_t pakete_ = 0;
  bool begrenzt_ = false;
  bool datagramm_versucht_ = false;
};

}  // namespace

void VerbKern::senden() {
  assert(k->strang.running_in_this_thread());
  if (z == VZustand::Schliessend || z == VZustand::Entwaessern || z == VZustand::Weg) return;
  auto selbst = shared_from_this();
  // What the socket did not take last time goes first; while it stays
  // full, nothing new is written.
  if (!wartend_leeren()) return;
  Runde runde(*this);
  if (runde.schreiben()) runde.abschliessen();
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
