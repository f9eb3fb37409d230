#pragma once
// Internal state of the endpoint, its connections and streams.
//
// Locks, each held in short blocks and never across a co_await:
// - `VerbKern::m`, one per connection: its ngtcp2 connection, streams,
//   stream buffers and wait lists. Partners never wait for each other.
// - `Kern::m`: what the endpoint shares: the connection id map, `alle`, the
//   incoming queue, its own flags and wait lists.
// - `Kern::sock_m`: the socket as seen from outside the strand.
// Order: VerbKern::m, then Kern::m, then Kern::sock_m; never two
// connections' locks at once. ngtcp2 callbacks run under VerbKern::m and
// take Kern::m where they need the endpoint (new connection ids, the
// incoming queue).
// Packets are written only on the endpoint's strand (the socket loop, its
// timers and send rounds); callers from any thread hand bytes and credit
// over and ask for a send round. Callers wait on a Platz of their own
// executor.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/identitaet.h"
#include "plattform/laufzeit/platz.h"
#include "plattform/quic/verbindung.h"
#include "plattform/quic/zertifikat.h"
#include "plattform/turn/klient.h"

namespace fennik::plattform::quic {
class Entdeckung;
class Endpunkt;
struct Bindeoptionen;
}
namespace fennik::plattform::portweiterleitung {
struct Einstellungen;
}

namespace fennik::plattform::quic::intern {

using laufzeit::Platz;
using laufzeit::Platzliste;
using laufzeit::parken;

using Zeit = std::uint64_t;  // ngtcp2 time stamps: steady clock, nanoseconds
Zeit jetzt();

struct Kern;
struct VerbKern;

// Bytes a stream keeps for the peer before a writer waits.
constexpr std::uint64_t SENDEPUFFER = 4 << 20;
// Pings keep an idle connection (and its NAT mappings) alive.
constexpr Zeit KEEP_ALIVE = 15'000'000'000;

// The largest DATAGRAM frame we take (only the endpoint's own use them).
constexpr std::uint64_t MAX_DATAGRAMM = 512;

struct StromKern {
  std::int64_t id = -1;
  VerbKern* v = nullptr;  // the connection outlives its streams (handles hold it)

  // Receive side: bytes that arrived and were not read yet.
  std::deque<std::vector<std::uint8_t>> rein;
  std::size_t rein_pos = 0;  // read position in rein.front()
  bool fin_da = false;
  bool zurueckgesetzt = false;  // RESET_STREAM from the peer
  bool lesen_aufgegeben = false;
  Platzliste leser;
  // The buffer of the reader that waits: what arrives meanwhile goes
  // straight into it, `leser_hat` bytes so far.
  std::span<std::uint8_t> leser_ziel;
  std::size_t leser_hat = 0;
  // That reader wants its buffer full: woken only then (or at the end), and
  // the bytes in its buffer get their credit as they arrive, since a buffer
  // larger than the window would never fill otherwise.
  bool leser_will_voll = false;
  // Credit given for bytes that a cancelled read put back into `rein`.
  std::uint64_t schon_gutgeschrieben = 0;

  // Send side: bytes kept until the peer acknowledged them.
  std::deque<std::vector<std::uint8_t>> raus;
  std::uint64_t raus_basis = 0;  // stream offset of raus.front()[0]
  std::size_t raus_idx = 0;      // next unsent byte: raus[raus_idx][raus_off]
  std::size_t raus_off = 0;
  std::uint64_t geschrieben = 0;  // bytes handed to us
  std::uint64_t gesendet = 0;     // bytes handed to ngtcp2
  std::uint64_t bestaetigt = 0;   // bytes acknowledged
  bool fin_wunsch = false;
  bool fin_gesendet = false;
  bool gestoppt = false;  // STOP_SENDING from the peer
  bool senden_zu = false; // we reset it
  // The reset waits for the send round: what was handed over before it has
  // its chance to leave, as when the writer sent it itself.
  std::optional<std::uint64_t> reset_wunsch;
  bool in_sendeliste = false;
  // A writer waits for room: ngtcp2 has no callback for a STOP_SENDING
  // from the peer, so such a stream is probed on every send round.
  bool schreiber_wartet = false;
  // Room the waiting writer needs before it is woken: one wake-up per
  // large piece, not one per acknowledgement.
  std::uint64_t schreiber_braucht = 0;
  Platzliste schreiber;

  // Blocks of both buffers are used again: fresh ones of a megabyte would
  // cost a page fault per page each time.
  std::vector<std::vector<std::uint8_t>> frei;
  std::vector<std::uint8_t> block_nehmen();
  // The same with the old bytes left in it: a writer that fills it anew
  // does not pay for clearing it first.
  std::vector<std::uint8_t> block_leihen();
  void block_zurueck(std::vector<std::uint8_t>&& b);

  bool hat_daten() const { return gesendet < geschrieben || (fin_wunsch && !fin_gesendet); }
  bool hat_zu_senden() const {
    return !gestoppt && (!senden_zu || reset_wunsch) && (hat_daten() || schreiber_wartet);
  }
};

enum class VZustand : std::uint8_t {
  Handshake,
  Offen,
  Abschluss,    // closed locally, letting written data reach the peer first
  Schliessend,  // CONNECTION_CLOSE sent
  Entwaessern,  // CONNECTION_CLOSE received
  Weg,
};

struct VerbKern : std::enable_shared_from_this<VerbKern> {
  std::mutex m;
  // Waiters to wake once m is released (see Riegel).
  std::vector<std::shared_ptr<Platz>> zu_wecken;
  std::shared_ptr<Kern> k;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  sockaddr_storage fern{};
  sockaddr_storage herkunft{};  // where it came from; set before anyone sees it
  socklen_t fernlen = 0;
  ngtcp2_path pfad{};

  std::optional<Schluessel> erwartet;  // dialled key
  bool schluessel_falsch = false;
  Schluessel gegenstelle{};
  std::string alpn;
  bool dem_eigentuemer_gemeldet = false;
  bool ist_uebergeben = false;  // its owner has it: full credit

  // Written under m; the endpoint reads it for its bounds without it.
  std::atomic<VZustand> z{VZustand::Handshake};
  std::optional<SchliessGrund> grund;
  std::optional<Fehler> fehler;  // why the handshake failed

  std::unordered_map<std::int64_t, std::shared_ptr<StromKern>> stroeme;
  std::deque<std::shared_ptr<StromKern>> neue_stroeme;
  std::deque<std::int64_t> sendeliste;
  std::vector<std::int64_t> resets;  // streams whose reset waits for the send round

  Platzliste handshake_w, annahme_w, oeffnen_w, ende_w;

  asio::steady_timer uhr;
  Zeit geplant = UINT64_MAX;
  Zeit abschluss_frist = 0;
  Zeit weg_frist = 0;
  std::uint64_t schliess_code = 0;
  std::string schliess_text;
  std::vector<std::uint8_t> schliesspaket;
  int wiederholungen = 0;  // timed repeats of schliesspaket left
  Zeit wiederholung_zeit = 0;
  std::vector<std::string> kennungen;  // our connection ids, registered in Kern

  // A direct path beside the relay (durchbruch.cpp). A connection that
  // starts on a relayed address sends the peer its own direct addresses in
  // a DATAGRAM frame of ours; each side punches towards the other's, the
  // dialler validates them one by one and moves to the first that answers,
  // and moves back to the relay once the direct path goes quiet.
  enum class Weg : std::uint8_t { Relais, Pruefen, Direkt, Zurueck };
  struct Durchbruch {
    bool relais = false;  // started on a relayed address
    sockaddr_storage relais_fern{};
    socklen_t relais_fernlen = 0;
    std::vector<sockaddr_storage> fremde;  // the peer's direct addresses
    bool fremde_da = false;
    bool bestaetigt = false;         // handshake confirmed
    bool eigene_angekommen = false;  // the peer acknowledged ours
    int eigene_versuche = 0;
    std::size_t naechster = 0;  // next of `fremde` to validate
    int stanzrunden = 0;
    std::size_t nachgestanzt = 0;  // punches again the dialler asked for
    Weg weg = Weg::Relais;
    bool aufgegeben = false;  // no address answered: it stays on the relay
    bool weiter_geplant = false;
    int kennung_gewartet = 0;
    Zeit letzte_quittung = 0;  // the peer last acknowledged something of ours
    Zeit letzte_probe = 0;
    Zeit unterwegs_seit = 0;  // something in flight since
    Zeit ruhe = 0;            // quiet time before a probe
    bool verkehr = false;     // stream data moved since the last look
  } db;
  asio::steady_timer stanz_uhr, wach_uhr, stoss_uhr, leben_uhr;
  struct Ausdatagramm {
    std::vector<std::uint8_t> daten;
    std::uint64_t id;
  };
  std::deque<Ausdatagramm> datagramme;  // DATAGRAM frames for the send round
  // These need m held.
  void durchbruch_beginnen();  // the handshake is done
  void datagramm_empfangen(const std::uint8_t* daten, std::size_t laenge);
  void datagramm_quittiert(std::uint64_t id, bool verloren);
  void pfad_geprueft(const ngtcp2_path& p, bool gelungen);
  void durchbruch_weiter();  // the dialler validates the next address
  void durchbruch_weiter_bald();
  void stanzen();
  void wachen(Zeit t);  // on the direct path: back to the relay once it goes quiet
  void probe_senden();  // a DATAGRAM frame the peer acknowledges, nothing more

  // Liveness (lebenszeichen.cpp): while work is in flight or awaited (data
  // not acknowledged, a reader or writer waiting), a path that acknowledges
  // nothing for a few seconds is gone and the connection ends as lost. Probes
  // go out often enough in that state that a live peer always answers in
  // time. An idle connection is left to its keep-alives.
  Zeit arbeit_seit = 0;  // work in flight or awaited since; 0: none
  // Probes of the liveness rule since the peer last acknowledged anything
  // (as of `quittung_gesehen`).
  int proben_offen = 0;
  Zeit quittung_gesehen = 0;
  void leben_beginnen();  // the handshake is done
  void leben_pruefen();
  bool arbeit_offen() const;
  void verloren();

  explicit VerbKern(std::shared_ptr<Kern> kern);
  ~VerbKern();

  // All of these need m held. senden() runs on the endpoint's strand only.
  void senden();  // write whatever ngtcp2 has to send
  // A send round on the endpoint's strand, one at a time: callers hand
  // bytes or credit over and leave the packets to the strand.
  void senden_bald();
  bool runde_geplant = false;
  void uhr_stellen();
  void ablauf();  // timer fired
  Fehler verloren_fehler() const;
  void beenden(SchliessGrund g, VZustand neu);  // wakes everyone
  void entfernen();                             // drops it from the endpoint
  void abschluss_pruefen();
  void schliessen_lokal(std::uint64_t code, std::string_view text);
  void schliessend_werden();  // schliesspaket is written and was sent once
  // Writes the CONNECTION_CLOSE for `cc` into schliesspaket and sends it once.
  void schliesspaket_senden(const ngtcp2_connection_close_error& cc);
  void transport_fehler(int liberr);
  void alle_wecken();
  int lesen_paket(const std::uint8_t* daten, std::size_t laenge, const sockaddr* von,
                  socklen_t vonlaenge, bool ueber_relais);
  void in_sendeliste(StromKern& s);
  // The peer's address as ngtcp2 last wrote for (it follows a rebinding peer).
  void pfad_merken(const ngtcp2_path& p);
  // Packets the socket did not take: kept in order until it is writable.
  struct WartenderLauf {
    std::vector<std::uint8_t> daten;
    std::size_t groesse, zahl;
    sockaddr_storage an;
    socklen_t anlaenge;
  };
  std::deque<WartenderLauf> wartend;
  void behalten(const std::uint8_t* daten, std::size_t gesamt, std::size_t groesse, std::size_t zahl,
                const sockaddr_storage& an, socklen_t anlaenge);
  bool wartend_leeren();  // false while the socket stays full
  // The owner got the connection: credit and streams as for a known peer.
  void uebergeben();
  // The owner took a stream the peer opened: the peer may open one more.
  void strom_genommen();
  std::uint64_t genommen_offen = 0;  // taken streams whose credit is not given back yet
  std::shared_ptr<StromKern> strom_anlegen(std::int64_t id);
};

// Keeps a connection open for its owner: the last handle closes it.
struct VerbGriff {
  std::shared_ptr<VerbKern> v;
  explicit VerbGriff(std::shared_ptr<VerbKern> verb) : v(std::move(verb)) {}
  ~VerbGriff();
};

// One TURN allocation on the endpoint's own socket (relais.cpp). Guarded by
// Kern::m; its timer runs on the endpoint's strand.
struct Relais {
  Relais(const asio::any_io_executor& ex, turn::KlientEinstellungen e);
  turn::Klient klient;
  sockaddr_storage server{};  // as the dual-stack socket shows it
  socklen_t serverlen = 0;
  asio::steady_timer uhr;
  std::optional<turn::Zeit> gestellt;
  bool erstes_ergebnis = false;  // allocated or failed once
  std::vector<std::uint8_t> puffer;
};

// TURN servers of FENNIK_TURN; malformed entries are left out.
std::vector<turn::KlientEinstellungen> turn_aus_umgebung();

// Addresses as the dual-stack socket has them (IPv4 v4-mapped) and back.
asio::ip::udp::endpoint als_v6(const asio::ip::udp::endpoint& e);
void nach_sockaddr(const asio::ip::udp::endpoint& e, sockaddr_storage& ziel, socklen_t& laenge);
asio::ip::udp::endpoint als_endpunkt(const sockaddr_storage& a);  // v4-mapped back to IPv4

// Connection ids as keys, looked up straight from a packet's bytes.
struct KennungHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Kern : std::enable_shared_from_this<Kern> {
  std::mutex m;
  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strang;
  asio::ip::udp::socket sock;
  std::atomic<int> fd{-1};
  // Taken by sends from outside the strand and by whatever closes or
  // replaces the socket (on the strand).
  std::mutex sock_m;
  Identitaet ich;
  std::shared_ptr<Zertifikat> zert;
  std::vector<std::string> alpn;
  std::vector<std::uint8_t> alpn_liste;  // for gnutls
  // The local address of ngtcp2's paths is a label of ours, never used to
  // send: one for direct paths, one for relayed ones, so that a move between
  // them is a new path to ngtcp2 (the socket is the same).
  sockaddr_in6 lokal{};
  sockaddr_in6 lokal_relais{};
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> reset_geheimnis{};

  std::unordered_map<std::string, std::shared_ptr<VerbKern>, KennungHash, std::equal_to<>> kennungen;
  std::unordered_set<std::shared_ptr<VerbKern>> alle;
  std::deque<std::shared_ptr<VerbKern>> eingang;
  Platzliste eingang_w;
  bool zu = false;
  bool online = false;
  Platzliste online_w;
  bool schleife_aus = false;
  Platzliste schleife_w;
  std::shared_ptr<Entdeckung> entdeckung;

  // Relays (relais.cpp). What comes from a TURN server's address is TURN;
  // what goes to an address on a relay's IP goes through that relay.
  std::vector<std::unique_ptr<Relais>> relais;
  Platzliste relais_w;
  void relais_starten(std::vector<turn::KlientEinstellungen> server);
  bool relais_bereit() const;  // every relay allocated or failed once
  // True when the datagram came from a TURN server; a relayed packet in it
  // is handed out in `aus`, as from the peer's relayed address, for
  // `datagramm` once m is released. Needs m held.
  struct Ausgepackt {
    std::vector<std::uint8_t> daten;
    sockaddr_storage von{};
    socklen_t vonlaenge = 0;
  };
  bool relais_empfangen(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& von,
                        std::optional<Ausgepackt>& aus);
  Relais* relais_fuer(const sockaddr_storage& an);
  bool relais_senden(Relais& r, const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an);
  void relais_weiter(Relais& r);
  void relais_beenden();
  // Straight to the socket, past the relays.
  bool roh_senden(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an, socklen_t anlaenge);
  // The port mapping's task runs (makes it, keeps it, removes it at close).
  bool weiterleitung_laeuft = false;
  Platzliste weiterleitung_w;  // woken at close and when the task ends

  Kern(asio::any_io_executor ausfuehrer, Identitaet identitaet);
  ~Kern();

  void starten();
  void schliessen_jetzt();
  // For tests: the same endpoint behind a new port, the way a NAT rebinding
  // looks to the peer.
  void neu_binden();
  // For tests: nothing goes out or comes in from now on, not even the closes,
  // as when the process died.
  void verstummen();
  int wechsel = 0;  // socket replacements; the loop goes on over them
  asio::awaitable<void> schleife();
  struct Halter;
  void datagramm(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& von,
                 socklen_t vonlaenge, Halter& halter, std::vector<std::shared_ptr<VerbKern>>& beruehrt,
                 bool ueber_relais = false);
  // The own direct addresses for a peer (no loopback, link-local or relayed
  // ones). Takes m.
  std::vector<asio::ip::udp::endpoint> direkte_adressen();
  // False when the socket's buffer is full.
  bool paket_senden(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an,
                    socklen_t anlaenge);
  // Wakes the connections with kept packets once the socket is writable.
  void schreibbar_warten();
  bool wartet_schreibbar = false;
  // Sends `anzahl` packets that lie back to back in `daten`, all of
  // `groesse` bytes but the last, which may be shorter: one system call
  // with UDP segmentation offload where the kernel has it.
  // Returns how many of the packets the socket took.
  std::size_t stapel_senden(const std::uint8_t* daten, std::size_t gesamt, std::size_t groesse,
                     std::size_t anzahl, const sockaddr_storage& an, socklen_t anlaenge);
  bool gso = true;
  bool gro = false;
  std::vector<std::uint8_t> stapel;  // packets of one send round, on the strand only
  // Needs m held; the new connection is complete before others can see it.
  Ergebnis<std::shared_ptr<VerbKern>> verbindung_anlegen(bool server, const sockaddr_storage& an,
                                                         socklen_t anlaenge,
                                                         const ngtcp2_pkt_hd* kopf,
                                                         std::string_view alpn_wahl);
  void kennung_hinzu(VerbKern& v, const ngtcp2_cid& cid);  // these three need m held
  // Bounds on connections from others, before anyone knows who they are.
  bool platz_fuer(const sockaddr_storage& von) const;
  void ablehnen(const ngtcp2_pkt_hd& kopf, const sockaddr_storage& an, socklen_t anlaenge);
  void kennung_weg(const ngtcp2_cid& cid);
};

// Holds a connection's m; on release wakes what was collected in
// zu_wecken, so that a reader or writer woken during a batch of packets
// does not wait for the rest of the batch on the mutex.
class Riegel {
 public:
  explicit Riegel(VerbKern& v) : v_(v), l_(v.m) {}
  ~Riegel() {
    auto liste = std::move(v_.zu_wecken);
    v_.zu_wecken.clear();
    l_.unlock();
    for (auto& p : liste) p->wecken();
  }
  Riegel(const Riegel&) = delete;
  Riegel& operator=(const Riegel&) = delete;

 private:
  VerbKern& v_;
  std::unique_lock<std::mutex> l_;
};
// The port mapping of an endpoint (abbildung.cpp).
bool weiterleitung_gewuenscht(const Bindeoptionen& optionen);
void weiterleitung_starten(const std::shared_ptr<Kern>& k, portweiterleitung::Einstellungen einstellungen);
// After the close: returns once the mapping is removed, or after a few seconds.
asio::awaitable<void> weiterleitung_abwarten(std::shared_ptr<Kern> k);

// The socket loop holds one connection's lock across the packets of a
// batch that belong to it; wake-ups wait until the batch is done.
struct Kern::Halter {
  std::shared_ptr<VerbKern> v;
  std::unique_lock<std::mutex> l;
  std::vector<std::shared_ptr<Platz>> wecken;
  void nehmen(const std::shared_ptr<VerbKern>& neu) {
    if (v == neu) return;
    loslassen();
    v = neu;
    l = std::unique_lock<std::mutex>(v->m);
  }
  void loslassen() {
    if (!v) return;
    for (auto& p : v->zu_wecken) wecken.push_back(std::move(p));
    v->zu_wecken.clear();
    l.unlock();
    v.reset();
  }
  void alle_wecken() {
    loslassen();
    auto liste = std::move(wecken);
    wecken.clear();
    for (auto& p : liste) p->wecken();
  }
  ~Halter() { alle_wecken(); }
};

// For tests: the state behind an endpoint.
struct Einblick {
  static std::shared_ptr<Kern> kern(const Endpunkt& e);
};

struct EndGriff {
  std::shared_ptr<Kern> k;
  explicit EndGriff(std::shared_ptr<Kern> kern) : k(std::move(kern)) {}
  ~EndGriff();
};


inline Fehler abgebrochen() { return Fehler::io(IoArt::Abgebrochen, "abgebrochen"); }

}  // namespace fennik::plattform::quic::intern
