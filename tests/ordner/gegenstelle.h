#pragma once
// Berta as a partner that speaks the sync session itself: her service answers
// Anna's sync greeting as usual, then a script of the test runs on the
// greeting's stream and on the connection.  Berta has no folder task, so
// every session is one that Anna's task started.  Helpers for the script
// speak the session's messages and file answers byte by byte.

#include <asio/experimental/awaitable_operators.hpp>

#include "abgleich.h"
#include "plattform/blake3/hasher.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"
#include "scan/scan.h"

namespace fennik::dienst::test {

using proto::Nachricht;
using plattform::quic::Strom;

inline std::string hash_von(std::string_view text) {
  return plattform::blake3::pruefsumme_hex(plattform::blake3::hash_berechnen(text));
}

// One session that Berta answers.
struct Gegenlauf {
  netz::Verbindung verbindung;
  Strom& strom;
  int nummer;  // 0 for the first
};
using Ablauf = std::function<asio::awaitable<void>(Gegenlauf&)>;

// The partner's manifest by path; none when something else came.
inline asio::awaitable<std::optional<scan::Eintraege>> manifest_lesen(Strom& strom) {
  auto n = co_await proto::nachricht_lesen(strom.empfangen);
  if (!n || !n->als<Nachricht::Manifest>()) co_return std::nullopt;
  scan::Eintraege m;
  for (auto& e : n->als<Nachricht::Manifest>()->eintraege) {
    auto p = e.pfad;
    m.emplace(std::move(p), std::move(e));
  }
  co_return m;
}

inline asio::awaitable<bool> manifest_schicken(Strom& strom, std::vector<proto::Eintrag> eintraege) {
  Nachricht::Manifest m;
  m.eintraege = std::move(eintraege);
  const Nachricht n = std::move(m);
  co_return (co_await proto::nachricht_schreiben(strom.senden, n)).ok();
}

// One request of the partner: its stream and its `hole`.
struct Anfrage {
  Strom strom;
  Nachricht::Hole hole;
};
inline asio::awaitable<std::optional<Anfrage>> anfrage_annehmen(netz::Verbindung verbindung) {
  auto s = co_await verbindung.strom_annehmen();
  if (!s) co_return std::nullopt;
  auto n = co_await proto::nachricht_lesen(s->empfangen);
  if (!n || !n->als<Nachricht::Hole>()) co_return std::nullopt;
  co_return Anfrage{std::move(*s), *n->als<Nachricht::Hole>()};
}

// Answers the partner's requests with `antwort` (none: every one refused)
// until the partner's `fertig` arrives, then sends its own and waits for the
// close.  True when the partner ended with `fertig`.
using Antwort = std::function<asio::awaitable<void>(Anfrage&)>;

inline asio::awaitable<void> anfragen_beantworten(netz::Verbindung verbindung, Antwort antwort) {
  for (;;) {
    auto a = co_await anfrage_annehmen(verbindung);
    if (!a) co_return;
    if (antwort) {
      co_await antwort(*a);
    } else {
      const Nachricht fehlt = Nachricht::Fehlt{};
      (void)co_await proto::nachricht_schreiben(a->strom.senden, fehlt);
      (void)a->strom.senden.beenden();
    }
  }
}

inline asio::awaitable<bool> fertig_tauschen(Gegenlauf& g, Antwort antwort = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto n = co_await (proto::nachricht_lesen(g.strom.empfangen) || anfragen_beantworten(g.verbindung, antwort));
  const bool fertig = n.index() == 0 && std::get<0>(n) && std::get<0>(n)->als<Nachricht::Fertig>();
  const Nachricht eigen = Nachricht::Fertig{};
  (void)co_await proto::nachricht_schreiben(g.strom.senden, eigen);
  (void)co_await plattform::laufzeit::mit_frist(std::chrono::seconds(5), g.verbindung.geschlossen());
  co_return fertig;
}

// A `datei` answer announcing `groesse` from `ab`, then the bytes from `ab`
// up to `bis` of `inhalt`; the digest of `inhalt` only when `bis` reaches
// its end.  `beenden`: the send half is finished afterwards.
inline asio::awaitable<bool> datei_antworten(plattform::quic::SendeHaelfte& senden, std::string_view inhalt,
                                             std::uint64_t ab, std::uint64_t groesse, std::size_t bis,
                                             bool beenden = true) {
  const Nachricht kopf = Nachricht::Datei{groesse, ab};
  if (!co_await proto::nachricht_schreiben(senden, kopf)) co_return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(inhalt.data());
  if (bis > ab && !co_await senden.alles_schreiben(std::span(bytes + ab, bis - ab))) co_return false;
  if (bis == inhalt.size()) {
    const auto summe = plattform::blake3::hash_berechnen(inhalt);
    if (!co_await senden.alles_schreiben(summe)) co_return false;
  }
  co_return !beenden || senden.beenden().ok();
}

// Asks the partner for a file: its body when it was served whole, none when
// it was refused.
inline asio::awaitable<std::optional<std::string>> anfragen(netz::Verbindung verbindung, std::string pfad,
                                                            std::string hash) {
  auto s = co_await verbindung.strom_oeffnen();
  if (!s) co_return std::nullopt;
  const Nachricht hole = Nachricht::Hole{std::move(pfad), std::move(hash), 0};
  if (!co_await proto::nachricht_schreiben(s->senden, hole)) co_return std::nullopt;
  auto antwort = co_await proto::nachricht_lesen(s->empfangen);
  if (!antwort || !antwort->als<Nachricht::Datei>()) co_return std::nullopt;
  std::string body(antwort->als<Nachricht::Datei>()->groesse, '\0');
  plattform::blake3::Pruefsumme summe{};
  if (!co_await s->empfangen.genau_lesen(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())) ||
      !co_await s->empfangen.genau_lesen(summe))
    co_return std::nullopt;
  co_return body;
}

// An entry of Berta's, written by her: her counter one above what the given
// version holds.
inline proto::Eintrag bertas_eintrag(const std::string& id_b, std::string pfad, std::optional<std::string_view> inhalt,
                                     proto::Versionsvektor version = {}, std::int64_t geaendert = 1'700'000'000'000) {
  proto::Eintrag e;
  e.pfad = std::move(pfad);
  if (inhalt) {
    e.groesse = inhalt->size();
    e.hash = hash_von(*inhalt);
  }
  e.geaendert = geaendert;
  ++version[id_b];
  e.version = std::move(version);
  e.autor = id_b;
  return e;
}

class Gegenstelle : public Abgleich {
 protected:
  // Berta first, while everything her scripts may touch is still there.
  void TearDown() override {
    b.stoppen();
    Abgleich::TearDown();
  }

  // Shared with Berta's service, which may outlive the fixture's members.
  struct Stand {
    Ablauf ablauf;
    std::atomic<int> begonnen{0};
    std::atomic<int> beendet{0};
  };

  // Anna shares the folder with a Berta that runs `ablauf` for each session.
  void mit_gegenstelle(Ablauf ablauf) {
    stand->ablauf = std::move(ablauf);
    b.haken.betreuen = {};
    b.haken.beantworten = [s = stand](std::shared_ptr<Dienst>, std::shared_ptr<OrdnerArbeiter>,
                                      netz::Verbindung verbindung, Strom& strom, std::string) {
      return sitzung(s, std::move(verbindung), strom);
    };
    starten();
  }

  static asio::awaitable<void> sitzung(std::shared_ptr<Stand> s, netz::Verbindung verbindung, Strom& strom) {
    Gegenlauf g{std::move(verbindung), strom, s->begonnen++};
    co_await s->ablauf(g);
    ++s->beendet;
  }

  // Anna's folder task makes its next round sync again, as its next tick would.
  void noch_eine_runde() {
    auto w = arbeiter(a);
    w->geaendert = true;
    w->wecker.wecken();
  }
  // Anna's session with Berta is over and no other runs.
  bool sitzungen_vorbei(int n) {
    if (stand->beendet < n) return false;
    auto w = arbeiter(a);
    return w->sitzungssperre.versuchen().has_value();
  }

  std::shared_ptr<Stand> stand = std::make_shared<Stand>();
};

}  // namespace fennik::dienst::test
