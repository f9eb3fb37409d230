/*
 * Lets coroutines write to and read from one QUIC stream, through two halves that share the
 * stream's state under the connection's lock. Written bytes join the stream's send queue, and a
 * send round on the connection's strand picks them up; a writer waits while too many bytes are
 * unconfirmed. A read takes queued bytes first and otherwise lends its own buffer to the stream
 * until it is woken. The lock is not held while a coroutine waits, so the state is checked afresh
 * after each wake-up. Giving up a half resets its direction or tells the peer to stop.
 */
#include "plattform/quic/strom.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "plattform/quic/kern.h"

namespace fennik::plattform::quic {

using namespace intern;

namespace {

// The states in which the halves still pass resets, stops and read credit on. Callers also look
// the id up in stroeme, because a half can hold its StromKern after the connection has dropped the
// stream.
bool lebt(const VerbKern& v) {
  return v.z == VZustand::Handshake || v.z == VZustand::Offen || v.z == VZustand::Abschluss;
}

// The buffer of a waiting reader, lent to its stream (see strom_daten).
// Taken back under the connection's lock, also when the waiting coroutine
// is destroyed with its run time: nothing writes into a buffer that is gone.
class Leseziel {
 public:
  // Needs v.m held.
  Leseziel(VerbKern& v, StromKern& s, std::span<std::uint8_t> ziel, bool voll) : v_(v), s_(s) {
    s_.leser_ziel = ziel;
    s_.leser_hat = 0;
    s_.leser_will_voll = voll;
  }
  Leseziel(const Leseziel&) = delete;
  Leseziel& operator=(const Leseziel&) = delete;
  // Takes the lock itself, which is why lesen declares the object outside its locked blocks. After
  // zuruecknehmen it does nothing.
  ~Leseziel() {
    if (!verliehen_) return;
    Riegel l(v_);
    zuruecknehmen();
  }
  // Needs v.m held: the bytes that arrived in the buffer.
  std::size_t zuruecknehmen() {
    verliehen_ = false;
    std::size_t n = s_.leser_hat;
    s_.leser_ziel = {};
    s_.leser_hat = 0;
    s_.leser_will_voll = false;
    return n;
  }

 private:
  // Plain references: lesen declares its shared pointers to stream and connection earlier, so they
  // are destroyed after this object.
  VerbKern& v_;
  StromKern& s_;
  bool verliehen_ = true;
};

}  // namespace

SendeHaelfte::SendeHaelfte(std::shared_ptr<StromKern> s, std::shared_ptr<VerbGriff> v)
    : s_(std::move(s)), v_(std::move(v)) {}

SendeHaelfte& SendeHaelfte::operator=(SendeHaelfte&& andere) noexcept {
  if (this != &andere) {
    freigeben();
    s_ = std::move(andere.s_);
    v_ = std::move(andere.v_);
  }
  return *this;
}

SendeHaelfte::~SendeHaelfte() { freigeben(); }

// The reset comes first because it needs both pointers. It has no effect after beenden, so a
// finished stream still sends what is queued; one dropped without beenden is aborted with code 0.
void SendeHaelfte::freigeben() {
  if (!s_) return;
  zuruecksetzen(0);
  s_.reset();
  v_.reset();
}

std::int64_t SendeHaelfte::id() const { return s_ ? s_->id : -1; }

namespace {

// Needs v.m held: why nothing more can be written to `s`, if anything.
std::optional<Fehler> schreibhindernis(VerbKern& v, StromKern& s) {
  // The writer is running again; auf_platz_warten sets this anew if there is still too little
  // room.
  s.schreiber_wartet = false;
  if (v.z != VZustand::Offen) return v.verloren_fehler();
  if (s.gestoppt) return Fehler::io(IoArt::Zurueckgesetzt, "Strom vom Partner gestoppt");
  if (s.senden_zu || s.fin_wunsch) return Fehler::io(IoArt::NullGeschrieben, "Strom schon beendet");
  return std::nullopt;
}

// Needs v.m held: the writer waits until `braucht` bytes are free.
std::shared_ptr<Platz> auf_platz_warten(VerbKern& v, StromKern& s, std::uint64_t braucht) {
  auto sig = std::make_shared<Platz>();
  // Registered under the same lock that covered the check for room, so no wake-up can fall between
  // the two.
  s.schreiber.hinzu(sig);
  s.schreiber_wartet = true;
  s.schreiber_braucht = braucht;
  // Listed even with nothing queued: a send round can then probe the stream with an empty write,
  // which is how a stop by the peer is noticed and the writer woken.
  v.in_sendeliste(s);
  return sig;
}

}  // namespace

// Copies piece by piece as room appears, so daten must stay valid until completion. After an error
// or cancellation, a first part may already be queued.
asio::awaitable<Ergebnis<>> SendeHaelfte::alles_schreiben(std::span<const std::uint8_t> daten) {
  // Own references keep stream and connection alive if this half is moved from or destroyed during
  // a wait.
  auto s = s_;
  auto g = v_;
  if (!s) co_return Fehler::io(IoArt::Ungueltig, "kein Strom");
  auto& v = *g->v;
  std::size_t fertig = 0;
  for (;;) {
    std::shared_ptr<Platz> sig;
    {
      Riegel l(v);
      if (auto f = schreibhindernis(v, *s)) co_return std::move(*f);
      // Holds only for empty input, which still reports a closed stream or lost connection first.
      if (fertig == daten.size()) co_return Ergebnis<>{};
      std::uint64_t belegt = s->geschrieben - s->bestaetigt;
      if (belegt < SENDEPUFFER) {
        // With SENDEPUFFER taken as 100, 70 bytes unconfirmed and 50 to write, 30 go now and the
        // other 20 wait.
        std::size_t stueck = static_cast<std::size_t>(std::min<std::uint64_t>(SENDEPUFFER - belegt, daten.size() - fertig));
        auto block = s->block_nehmen();
        block.assign(daten.begin() + static_cast<std::ptrdiff_t>(fertig),
                     daten.begin() + static_cast<std::ptrdiff_t>(fertig + stueck));
        s->raus.push_back(std::move(block));
        s->geschrieben += stueck;
        fertig += stueck;
        v.in_sendeliste(*s);
        v.senden_bald();
        // Done once all is handed over: a peer that closes right after reading
        // must not turn a delivered write into a failure.
        if (fertig == daten.size()) co_return Ergebnis<>{};
        continue;
      }
      // Asking for at most a quarter of the buffer avoids a wake-up for every few bytes freed; a
      // smaller remainder asks only for itself.
      sig = auf_platz_warten(v, *s, std::min<std::uint64_t>(daten.size() - fertig, SENDEPUFFER / 4));
    }
    if (!co_await parken(sig)) co_return abgebrochen();
  }
}

// All or nothing: the blocks are moved into the queue together, without copying, and stay
// untouched on error or cancellation.
asio::awaitable<Ergebnis<>> SendeHaelfte::bloecke_schreiben(std::span<std::vector<std::uint8_t>> bloecke) {
  auto s = s_;
  auto g = v_;
  if (!s) co_return Fehler::io(IoArt::Ungueltig, "kein Strom");
  auto& v = *g->v;
  std::uint64_t gesamt = 0;
  for (const auto& b : bloecke) gesamt += b.size();
  // A batch larger than the whole buffer goes once the buffer is empty.
  const std::uint64_t braucht = std::min(gesamt, SENDEPUFFER);
  for (;;) {
    std::shared_ptr<Platz> sig;
    {
      Riegel l(v);
      if (auto f = schreibhindernis(v, *s)) co_return std::move(*f);
      if (gesamt == 0) co_return Ergebnis<>{};
      // An oversized batch can leave more than SENDEPUFFER unconfirmed. The inner min then gives
      // zero free bytes instead of letting the unsigned subtraction wrap.
      if (SENDEPUFFER - std::min(SENDEPUFFER, s->geschrieben - s->bestaetigt) >= braucht) {
        for (auto& b : bloecke) {
          if (b.empty()) continue;
          s->geschrieben += b.size();
          s->raus.push_back(std::move(b));
          b = {};
        }
        v.in_sendeliste(*s);
        v.senden_bald();
        co_return Ergebnis<>{};
      }
      sig = auf_platz_warten(v, *s, braucht);
    }
    if (!co_await parken(sig)) co_return abgebrochen();
  }
}

std::vector<std::uint8_t> SendeHaelfte::block_leihen() {
  if (!s_) return {};
  Riegel l(*v_->v);
  return s_->block_leihen();
}

// Only records the wish: the FIN goes out with the write that reaches the end of the queue. A
// repeated call succeeds, even if the connection has been lost since.
Ergebnis<> SendeHaelfte::beenden() {
  if (!s_) return Fehler::io(IoArt::Ungueltig, "kein Strom");
  auto& v = *v_->v;
  Riegel l(v);
  if (s_->fin_wunsch) return {};
  if (v.z != VZustand::Offen) return v.verloren_fehler();
  if (s_->gestoppt) return Fehler::io(IoArt::Zurueckgesetzt, "Strom vom Partner gestoppt");
  if (s_->senden_zu) return Fehler::io(IoArt::NullGeschrieben, "Strom schon beendet");
  s_->fin_wunsch = true;
  v.in_sendeliste(*s_);
  v.senden_bald();
  return {};
}

void SendeHaelfte::zuruecksetzen(std::uint64_t code) {
  if (!s_) return;
  auto& v = *v_->v;
  Riegel l(v);
  if (s_->fin_wunsch || s_->senden_zu) return;
  s_->senden_zu = true;
  if (lebt(v) && v.stroeme.count(s_->id)) {
    // Only noted here; Runde::abschliessen hands it to ngtcp2 at the end of a send round.
    s_->reset_wunsch = code;
    v.resets.push_back(s_->id);
    v.in_sendeliste(*s_);
    v.senden_bald();
  }
  // Waiting writers wake, find senden_zu set and return an error.
  s_->schreiber.alle_wecken();
}

EmpfangsHaelfte::EmpfangsHaelfte(std::shared_ptr<StromKern> s, std::shared_ptr<VerbGriff> v)
    : s_(std::move(s)), v_(std::move(v)) {}

EmpfangsHaelfte& EmpfangsHaelfte::operator=(EmpfangsHaelfte&& andere) noexcept {
  if (this != &andere) {
    freigeben();
    s_ = std::move(andere.s_);
    v_ = std::move(andere.v_);
    stille_ = andere.stille_;
  }
  return *this;
}

EmpfangsHaelfte::~EmpfangsHaelfte() { freigeben(); }

void EmpfangsHaelfte::freigeben() {
  if (!s_) return;
  auto& v = *v_->v;
  {
    Riegel l(v);
    // A stop makes sense only while the peer could still send: not after its FIN, its reset or an
    // earlier release.
    if (!s_->fin_da && !s_->zurueckgesetzt && !s_->lesen_aufgegeben && lebt(v) && v.stroeme.count(s_->id)) {
      // Nobody reads on: tell the peer to stop.
      ngtcp2_conn_shutdown_stream_read(v.conn, s_->id, 0);
      v.senden_bald();
    }
    s_->lesen_aufgegeben = true;
    s_->rein.clear();
    s_->rein_pos = 0;
  }
  // Outside the locked block, since dropping these references may destroy what the lock belongs
  // to.
  s_.reset();
  v_.reset();
}

std::int64_t EmpfangsHaelfte::id() const { return s_ ? s_->id : -1; }

asio::awaitable<Ergebnis<std::size_t>> EmpfangsHaelfte::etwas_lesen(std::span<std::uint8_t> ziel) {
  co_return co_await lesen(ziel, false);
}

// A short count means the stream ended or failed after some bytes.
asio::awaitable<Ergebnis<std::size_t>> EmpfangsHaelfte::voll_lesen(std::span<std::uint8_t> ziel) {
  // A read with a deadline for its next byte is woken for every byte.
  const bool voll = stille_ == std::chrono::steady_clock::duration::zero();
  std::size_t fertig = 0;
  while (fertig < ziel.size()) {
    auto n = co_await lesen(ziel.subspan(fertig), voll);
    if (!n) {
      if (fertig > 0) break;  // the next read gives the error
      co_return n;
    }
    if (*n == 0) break;
    fertig += *n;
  }
  co_return fertig;
}

asio::awaitable<Ergebnis<std::size_t>> EmpfangsHaelfte::lesen(std::span<std::uint8_t> ziel, bool voll) {
  auto s = s_;
  auto g = v_;
  if (!s) co_return Fehler::io(IoArt::Ungueltig, "kein Strom");
  auto& v = *g->v;
  const bool mit_frist = stille_ > std::chrono::steady_clock::duration::zero();
  // Fixed once per call, so a wake-up without bytes does not extend it.
  const auto frist = mit_frist ? std::chrono::steady_clock::now() + stille_ : std::chrono::steady_clock::time_point::max();
  // Credit already given is deducted first: for n = 100 and schon_gutgeschrieben = 30, the window
  // grows by 70.
  auto gelesen = [&](std::size_t n) {
    // Needs v.m held: the peer may send as much again.
    const auto schon = std::min<std::uint64_t>(n, s->schon_gutgeschrieben);
    s->schon_gutgeschrieben -= schon;
    n -= static_cast<std::size_t>(schon);
    if (n > 0 && lebt(v) && v.stroeme.count(s->id)) {
      ngtcp2_conn_extend_max_stream_offset(v.conn, s->id, n);
      v.senden_bald();
    }
  };
  for (;;) {
    std::shared_ptr<Platz> sig;
    // Lives across the wait, so destroying the suspended coroutine also takes the buffer back.
    std::optional<Leseziel> direkt;
    {
      Riegel l(v);
      // Queued bytes come before any end, reset or connection error, so data that arrived earlier
      // is still delivered.
      if (!s->rein.empty() && !ziel.empty()) {
        std::size_t genommen = 0;
        while (genommen < ziel.size() && !s->rein.empty()) {
          auto& vorn = s->rein.front();
          std::size_t n = std::min(ziel.size() - genommen, vorn.size() - s->rein_pos);
          std::memcpy(ziel.data() + genommen, vorn.data() + s->rein_pos, n);
          genommen += n;
          s->rein_pos += n;
          if (s->rein_pos == vorn.size()) {
            s->block_zurueck(std::move(s->rein.front()));
            s->rein.pop_front();
            s->rein_pos = 0;
          }
        }
        gelesen(genommen);
        co_return genommen;
      }
      if (s->fin_da && s->rein.empty()) co_return std::size_t{0};
      if (s->zurueckgesetzt) co_return Fehler::io(IoArt::Zurueckgesetzt, "Strom vom Partner abgebrochen");
      if (v.z != VZustand::Offen) co_return v.verloren_fehler();
      if (ziel.empty()) co_return std::size_t{0};
      sig = std::make_shared<Platz>();
      s->leser.hinzu(sig);
      direkt.emplace(v, *s, ziel, voll);
    }
    bool abgelaufen = false;
    const bool geweckt = co_await laufzeit::parken_bis(sig, frist, abgelaufen);
    {
      Riegel l(v);
      // Bytes that arrived count even if the deadline has passed as well; the timeout is reported
      // only for an empty buffer.
      if (std::size_t n = direkt->zuruecknehmen(); n > 0) {
        if (!geweckt && !abgelaufen) {
          // Cancelled: the bytes stay in the stream, ahead of what came later.
          s->rein.emplace_front(ziel.begin(), ziel.begin() + static_cast<std::ptrdiff_t>(n));
          s->rein_pos = 0;
          // Bytes lent with voll need no credit on delivery, so the later read that takes them
          // from the queue must not credit them again.
          if (voll) s->schon_gutgeschrieben += n;
          co_return abgebrochen();
        }
        if (!voll) gelesen(n);
        co_return n;
      }
    }
    // Woken without bytes, the loop goes round and finds the reason in the stream's state.
    if (!geweckt) {
      if (abgelaufen) co_return Fehler::io(IoArt::Zeitablauf, "Gegenstelle schweigt");
      co_return abgebrochen();
    }
  }
}

// An end before ziel is full is an error here, and the number of bytes already stored is not
// reported.
asio::awaitable<Ergebnis<>> EmpfangsHaelfte::genau_lesen(std::span<std::uint8_t> ziel) {
  std::size_t fertig = 0;
  while (fertig < ziel.size()) {
    auto n = co_await etwas_lesen(ziel.subspan(fertig));
    if (!n) co_return n.fehler();
    if (*n == 0) co_return Fehler::io(IoArt::Dateiende, "Strom endet zu früh");
    fertig += *n;
  }
  co_return Ergebnis<>{};
}

}  // namespace fennik::plattform::quic
