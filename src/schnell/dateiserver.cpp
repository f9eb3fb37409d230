#include "schnell/dateiserver.h"

#include <array>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "plattform/laufzeit/pool.h"

#include "proto/rahmen.h"
#include "uebertragung/uebertragung.h"

namespace fennik::schnell {

namespace {

// A request is a few dozen bytes; a larger announced frame is no request.
constexpr std::size_t ANFRAGE_MAX = 1024;

// After a complete answer the stream is kept until the requester lets go of
// it (its direction ends or fails): releasing our receive half earlier stops
// the stream, and data not yet delivered would be lost with it.
asio::awaitable<void> ausklingen(plattform::quic::EmpfangsHaelfte& empfangen) {
  std::array<std::uint8_t, 64> rest{};
  for (;;) {
    auto n = co_await empfangen.etwas_lesen(rest);
    if (!n || *n == 0) co_return;
  }
}

// Finished, so that the receiver reads the answer: a half released without
// finishing resets the stream, and a reset may overtake the frame.
asio::awaitable<void> fehlt_senden(plattform::quic::SendeHaelfte& senden, plattform::quic::EmpfangsHaelfte& empfangen,
                                   proto::Grund grund) {
  const proto::Nachricht antwort = proto::Nachricht::Fehlt{grund};
  auto r = co_await proto::nachricht_schreiben(senden, antwort);
  if (!r || !senden.beenden()) co_return;
  co_await ausklingen(empfangen);
}

// Opened beneath the chosen item's folder, no link followed: only the file
// listed, still a regular file, is served, whatever took its place since.
uebertragung::Quelle quelle_von(const pfad::Angebotsdatei& datei) {
  uebertragung::Quelle quelle{datei.wurzel, datei.unter, std::nullopt};
  if (datei.inode != 0) quelle.kennung = uebertragung::Kennung{datei.geraet, datei.inode};
  return quelle;
}

}  // namespace

void Vorrat::anstossen(const asio::any_io_executor& ex, const SendeAngebot& angebot, std::uint32_t nr) {
  if (nr >= angebot.dateien.size() || angebot.dateien[nr].groesse > uebertragung::STUECKGROESSE) return;
  {
    std::lock_guard l(z_->m);
    if (z_->laeuft || z_->nr == nr) return;
    z_->nr = nr;
    z_->laeuft = true;
    z_->datei.reset();
  }
  auto job = [z = z_, quelle = quelle_von(angebot.dateien[nr])] {
    auto gelesen = uebertragung::vorlesen(quelle, uebertragung::STUECKGROESSE);
    std::vector<std::shared_ptr<plattform::laufzeit::Platz>> wecken;
    {
      std::lock_guard l(z->m);
      z->datei = std::move(gelesen);
      z->laeuft = false;
      z->warten.alle_nach(wecken);
    }
    for (auto& p : wecken) p->wecken();
  };
  plattform::laufzeit::im_pool_starten(ex, std::move(job));
}

asio::awaitable<std::optional<uebertragung::Vorgelesen>> Vorrat::nehmen(std::uint32_t nr) {
  for (;;) {
    auto platz = std::make_shared<plattform::laufzeit::Platz>();
    {
      std::lock_guard l(z_->m);
      if (z_->nr != nr) co_return std::nullopt;
      if (!z_->laeuft) {
        z_->nr.reset();
        co_return std::exchange(z_->datei, std::nullopt);
      }
      z_->warten.hinzu(platz);
    }
    if (!co_await plattform::laufzeit::parken(platz)) co_return std::nullopt;
  }
}

asio::awaitable<void> hole_nr_bedienen(plattform::quic::SendeHaelfte senden, plattform::quic::EmpfangsHaelfte empfangen,
                                       std::shared_ptr<const SendeAngebot> angebot,
                                       std::shared_ptr<BytesJeDatei> bytes_je_datei,
                                       std::shared_ptr<AktuelleDatei> aktuelle_datei,
                                       std::shared_ptr<Vorrat> vorrat) {
  auto anfrage = co_await proto::nachricht_lesen(empfangen, ANFRAGE_MAX);
  if (!anfrage) co_return;
  const auto* hole = anfrage->als<proto::Nachricht::HoleNr>();
  if (!hole) co_return;  // "unerwartet": nothing is answered
  const std::uint32_t nr = hole->nr;
  const std::uint64_t ab = hole->ab;
  if (nr >= angebot->dateien.size()) {
    co_await fehlt_senden(senden, empfangen, proto::Grund::Fehlt);
    co_return;
  }
  auto ausgang = [&](Lieferung l) {
    std::lock_guard sperre(bytes_je_datei->sperre);
    if (nr < bytes_je_datei->ausgang.size()) bytes_je_datei->ausgang[nr] = l;
  };
  ausgang(Lieferung::Angefragt);
  const pfad::Angebotsdatei& datei = angebot->dateien[nr];
  {
    std::lock_guard sperre(bytes_je_datei->sperre);
    if (nr < bytes_je_datei->bytes.size()) bytes_je_datei->bytes[nr] = ab;
  }
  {
    std::lock_guard sperre(aktuelle_datei->sperre);
    aktuelle_datei->pfad = datei.pfad;
  }

  // A named std::function: a converted temporary inside co_await is unsafe with g++ 12.
  uebertragung::Stueckmelder fortschritt = [bytes_je_datei, nr](std::uint64_t n) {
    std::lock_guard sperre(bytes_je_datei->sperre);
    if (nr < bytes_je_datei->bytes.size()) bytes_je_datei->bytes[nr] += n;
  };
  std::optional<uebertragung::Vorgelesen> vorab;
  if (ab == 0) vorab = co_await vorrat->nehmen(nr);
  // The next one is read while this one travels.
  auto ex = co_await asio::this_coro::executor;
  vorrat->anstossen(ex, *angebot, nr + 1);

  // The file is closed when this returns: not held while the requester takes its time.
  bool geoeffnet = false;
  Ergebnis<> r;
  if (vorab) {
    geoeffnet = true;
    r = co_await uebertragung::vorgelesen_senden(senden, *vorab, fortschritt);
  } else {
    const uebertragung::Quelle quelle = quelle_von(datei);
    r = co_await uebertragung::datei_senden(senden, quelle, ab, fortschritt, geoeffnet);
  }
  if (!geoeffnet) {
    const auto grund = r.fehler().hat_ioart(IoArt::KeinZugriff) ? proto::Grund::Gesperrt : proto::Grund::Fehlt;
    ausgang(Lieferung::NichtLesbar);
    co_await fehlt_senden(senden, empfangen, grund);
    co_return;
  }
  if (!r || !senden.beenden()) co_return;
  co_await ausklingen(empfangen);
}

}  // namespace fennik::schnell
