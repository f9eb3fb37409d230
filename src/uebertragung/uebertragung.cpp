/*
 * Moves one file over a stream as a frame with total size and start, then the bytes from that
 * start, then a BLAKE3 digest of the whole file. The sender hashes the part it skips, and the
 * receiver hashes the part it already has, so both digests cover the same bytes. Receiving has two
 * stages: datei_holen takes everything off the stream and returns an Abschluss, whose ausfuehren
 * compares the digest, flushes and hands the file over for its final name. A body that fits one
 * piece stays in memory until then; a larger one is written to the partial file as it arrives.
 * Disk work inside the coroutines runs as jobs on the pool.
 */
#include "uebertragung/uebertragung.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "plattform/laufzeit/pool.h"
#include "plattform/system/unterhalb.h"
#include "proto/rahmen.h"

namespace fennik::uebertragung {

namespace {

constexpr std::string_view ORTSFEHLER = "Dateifehler";
// "datei" and "fehlt" are a few dozen bytes.
constexpr std::size_t ANTWORT_MAX = 1024;
// A large file's write-back starts every this many bytes while it arrives,
// so that the flush before its rename finds little left to write.
constexpr std::uint64_t RUECKSCHREIB_ABSTAND = 8 << 20;

using plattform::blake3::Hasher;
using plattform::blake3::Pruefsumme;
using plattform::laufzeit::auf_pool;
using namespace asio::experimental::awaitable_operators;

// Pieces read by one job of a large file's send.
constexpr std::size_t STUECKE_JE_AUFTRAG = 4;

std::size_t stueck(std::uint64_t rest) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(rest, STUECKGROESSE));
}

// The partial file with the folder it lies in, both reached without
// following a link below the chosen folder.
struct Teil {
  // Kept open so that the later unlink and the final naming act in this very folder, even if the
  // path to it has changed by then.
  plattform::system::Deskriptor ordner;
  std::string name;
  Datei datei;
};

// Wraps a failure of the local disk in one fixed text with the real error as its cause.
// ist_ortsfehler recognises just this form, so the two must change together.
Fehler ortsfehler(Fehler ursache) { return Fehler::text(std::string(ORTSFEHLER), std::move(ursache)); }

// `anlegen`: made when missing (exclusively with `neu`), with its folders.
Ergebnis<Teil> teil_oeffnen(const std::filesystem::path& ordner, const std::filesystem::path& teil, bool anlegen,
                            bool neu) {
  const std::filesystem::path name = teil.filename();
  // The last component must be a real name: "a/" has an empty one and "a/.." ends in "..", so both
  // are refused before a folder is opened or made.
  if (teil.empty() || teil.is_absolute() || name.empty() || name == "." || name == "..")
    return Fehler::io(IoArt::Ungueltig, "Teildatei: " + teil.string());
  auto wurzel = plattform::system::wurzel_oeffnen(ordner, anlegen);
  if (!wurzel) return std::move(wurzel).fehler();
  auto dir = plattform::system::ordner_unterhalb(wurzel->fd(), teil.parent_path(), anlegen);
  if (!dir) return std::move(dir).fehler();
  // Read access is needed besides writing, because a resume hashes the bytes already in the file.
  // O_EXCL turns a file that already exists into an error instead of reusing it.
  const int flags = O_RDWR | (anlegen ? O_CREAT : 0) | (neu ? O_EXCL : 0);
  auto datei = plattform::system::unterhalb_oeffnen(dir->fd(), name, flags);
  if (!datei) return std::move(datei).fehler();
  Datei d(datei->abgeben());
  struct stat st {};
  if (::fstat(d.fd(), &st) != 0) return Fehler::aus_errno(errno, name.string());
  if (!S_ISREG(st.st_mode)) return Fehler::io(IoArt::KeinZugriff, "keine Datei: " + name.string());
  return Teil{std::move(*dir), name.string(), std::move(d)};
}

// Steps 3 to 6 of a receive on the pool: open, check, cut to `ab`, hash
// the part already there, position at `ab`.
Ergebnis<Teil> teil_vorbereiten(const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                std::uint64_t ab, bool anlegen, bool neu, Hasher& hasher,
                                std::span<std::uint8_t> puffer) {
  auto t = teil_oeffnen(ordner, teil, anlegen, neu);
  if (!t) return ortsfehler(std::move(t).fehler());
  auto laenge = t->datei.laenge();
  if (!laenge) return ortsfehler(std::move(laenge).fehler());
  // Must come before the cut: with 100 bytes on disk and `ab` at 150, ftruncate would fill the gap
  // with 50 zero bytes.
  if (*laenge < ab) return Fehler::text("Teildatei kürzer als der Fortsetzungspunkt");
  if (auto r = t->datei.kuerzen(ab); !r) return ortsfehler(std::move(r).fehler());
  if (auto r = t->datei.setzen(0); !r) return ortsfehler(std::move(r).fehler());
  // The sender's digest covers the file from byte 0, so the kept part must go into the hasher
  // before the bytes that follow.
  if (auto r = anfang_hashen(t->datei, hasher, puffer, ab); !r) return std::move(r).fehler();
  if (auto r = t->datei.setzen(ab); !r) return ortsfehler(std::move(r).fehler());
  return t;
}

// A callback that is not set counts as success, and its failure as a local file error. `bleibt` is
// true from datei_holen, where a broken transfer leaves its partial file in place, and false from
// ausfuehren, which writes the whole body itself.
Ergebnis<> pflegen(const std::function<Ergebnis<>(int, bool)>& f, int fd, bool bleibt) {
  if (!f) return {};
  if (auto r = f(fd, bleibt); !r) return ortsfehler(std::move(r).fehler());
  return {};
}

}  // namespace

std::string Kaputt::text() const { return "Prüfsumme passt nicht"; }
std::string Kaputt::debug() const { return "Kaputt"; }
Fehler Kaputt::fehler() const { return Fehler::eigen(*this, text()); }

// Reads from the current position and leaves it `n` bytes further on. For n = 0 an empty buffer
// will do; otherwise it must not be empty, since a read into no space returns 0 and would pass for
// the end of the file.
Ergebnis<> anfang_hashen(Datei& datei, Hasher& hasher, std::span<std::uint8_t> puffer, std::uint64_t n) {
  while (n > 0) {
    auto gelesen = datei.lesen(puffer.first(std::min<std::size_t>(stueck(n), puffer.size())));
    if (!gelesen) return std::move(gelesen).fehler();
    if (*gelesen == 0) return Fehler::text("Datei kürzer als erwartet");
    hasher.aufnehmen(puffer.first(*gelesen));
    n -= *gelesen;
  }
  return {};
}

namespace {

// Frame, bytes and digest in one write: a file that fits one piece.
asio::awaitable<Ergebnis<>> am_stueck_senden(plattform::quic::SendeHaelfte& senden, std::uint64_t groesse,
                                             std::uint64_t start, std::span<const std::uint8_t> bytes,
                                             const Pruefsumme& summe, const Stueckmelder& fortschritt) {
  const proto::Nachricht kopf = proto::Nachricht::Datei{groesse, start};
  auto rahmen = proto::rahmen_bilden(kopf);
  if (!rahmen) co_return std::move(rahmen).fehler();
  std::vector<std::uint8_t> alles;
  alles.reserve(rahmen->size() + bytes.size() + summe.size());
  alles.insert(alles.end(), rahmen->begin(), rahmen->end());
  alles.insert(alles.end(), bytes.begin(), bytes.end());
  alles.insert(alles.end(), summe.begin(), summe.end());
  if (auto r = co_await senden.alles_schreiben(alles); !r) co_return std::move(r).fehler();
  // Reported only once the stream has taken the bytes. An empty file, or a resume at the very end,
  // sends frame and digest without a progress call.
  if (fortschritt && !bytes.empty()) fortschritt(bytes.size());
  co_return Ergebnis<>{};
}

// The serving half; with `quelle` the file is opened in the first job.
asio::awaitable<Ergebnis<>> senden_ab(plattform::quic::SendeHaelfte& senden, Datei& datei,
                                      const Quelle* quelle, bool* geoeffnet, std::uint64_t ab,
                                      const Stueckmelder& fortschritt) {
  // Sized once the length is known: a small file does not pay for a whole
  // piece's allocation and zeroing.
  std::vector<std::uint8_t> puffer;
  Hasher hasher;
  std::uint64_t groesse = 0;
  std::uint64_t start = 0;

  // Piece by piece; the open and the first read go with the preparation, so
  // a small file costs one job on the pool.
  std::size_t gelesen = 0;
  bool kopf_bereit = false;
  // One read, which may bring less than a full piece; `gelesen` holds the real count. A read of 0
  // while bytes are still due means the file has shrunk since its length was taken.
  auto lesen = [&](std::uint64_t rest) -> Ergebnis<> {
    auto n = datei.lesen(std::span(puffer).first(stueck(rest)));
    if (!n) return std::move(n).fehler();
    if (*n == 0) return Fehler::text("Datei wurde beim Senden kürzer");
    hasher.aufnehmen(std::span(puffer).first(*n));
    gelesen = *n;
    return {};
  };
  auto vorbereiten = [&]() -> Ergebnis<> {
    if (quelle) {
      auto d = Datei::lesen_oeffnen(quelle->wurzel, quelle->unter, quelle->kennung);
      if (!d) return std::move(d).fehler();
      datei = std::move(*d);
      *geoeffnet = true;
    }
    auto laenge = datei.laenge();
    if (!laenge) return std::move(laenge).fehler();
    groesse = *laenge;
    // A resume point beyond the present size starts over: with `ab` 500 and 300 bytes the frame
    // says size 300, start 0. With `ab` equal to the size nothing is left to send but the digest.
    start = ab <= groesse ? ab : 0;
    puffer.resize(stueck(groesse));
    // Also moves the file position to `start`, where the first read has to begin.
    if (auto r = anfang_hashen(datei, hasher, puffer, start); !r) return r;
    // Set before the first read: a failure up to here leaves size and start unknown, so no frame
    // can be sent for it.
    kopf_bereit = true;
    return groesse > start ? lesen(groesse - start) : Ergebnis<>{};
  };
  Ergebnis<> vorbereitet = co_await auf_pool(vorbereiten);
  // A failed first read comes after the frame, as any later one would.
  if (!vorbereitet && !kopf_bereit) co_return std::move(vorbereitet).fehler();

  std::uint64_t rest = groesse - start;
  // True when one read brought everything, and also when nothing is due: for an empty file or a
  // resume at the end both sides are 0.
  if (vorbereitet && gelesen == rest) {
    const auto bytes = std::span<const std::uint8_t>(puffer).first(gelesen);
    const Pruefsumme summe = hasher.ergebnis();
    co_return co_await am_stueck_senden(senden, groesse, start, bytes, summe, fortschritt);
  }
  const proto::Nachricht kopf = proto::Nachricht::Datei{groesse, start};
  auto rahmen = proto::rahmen_bilden(kopf);
  if (!rahmen) co_return std::move(rahmen).fehler();
  const auto rahmen_bytes = std::span(reinterpret_cast<const std::uint8_t*>(rahmen->data()), rahmen->size());
  if (auto r = co_await senden.alles_schreiben(rahmen_bytes); !r) co_return std::move(r).fehler();

  // The frame is out by now, the digest is not, so the receiver cannot take the file for complete.
  if (!vorbereitet) co_return std::move(vorbereitet).fehler();
  if (auto r = co_await senden.alles_schreiben(std::span<const std::uint8_t>(puffer).first(gelesen)); !r)
    co_return std::move(r).fehler();
  if (fortschritt) fortschritt(gelesen);
  rest -= gelesen;

  // The rest a few pieces per job, each read straight into a block that the
  // stream takes as it is: no copy into the send buffer, fewer hand-offs.
  std::vector<std::vector<std::uint8_t>> bloecke;
  while (rest > 0) {
    bloecke.clear();
    std::uint64_t im_auftrag = 0;
    // Plans the blocks by full reads: with two and a half pieces left it borrows three, with ten
    // left it stops at four and the outer loop goes round again.
    while (bloecke.size() < STUECKE_JE_AUFTRAG && im_auftrag < rest) {
      bloecke.push_back(senden.block_leihen());
      im_auftrag += stueck(rest - im_auftrag);
    }
    auto fuellen = [&]() -> Ergebnis<> {
      // A copy, because `rest` may only fall once the stream has taken the bytes.
      std::uint64_t offen = rest;
      for (std::size_t i = 0; i < bloecke.size(); ++i) {
        auto& b = bloecke[i];
        // Never 0 here: the number of blocks was planned for full pieces, so short reads only
        // leave more open. A read of 0 therefore does mean the end of the file. Bytes left over by
        // short reads are picked up by the next round.
        b.resize(stueck(offen));
        auto n = datei.lesen(b);
        if (!n || *n == 0) {
          // A lent block still holds old bytes: none of them may go out.
          for (std::size_t j = i; j < bloecke.size(); ++j) bloecke[j].clear();
          if (!n) return std::move(n).fehler();
          return Fehler::text("Datei wurde beim Senden kürzer");
        }
        b.resize(*n);
        hasher.aufnehmen(b);
        offen -= *n;
      }
      return {};
    };
    Ergebnis<> gefuellt = co_await auf_pool(fuellen);
    // What was read before a failure still goes out.
    std::array<std::uint64_t, STUECKE_JE_AUFTRAG> laengen{};
    // Noted before the write, because the stream takes the blocks and their sizes cannot be relied
    // on afterwards.
    for (std::size_t i = 0; i < bloecke.size(); ++i) laengen[i] = bloecke[i].size();
    if (auto r = co_await senden.bloecke_schreiben(bloecke); !r) co_return std::move(r).fehler();
    for (auto n : laengen) {
      // Blocks emptied after a failed read, and places in the array that no block used.
      if (n == 0) continue;
      if (fortschritt) fortschritt(n);
      rest -= n;
    }
    // Returned only after the good blocks went out and were counted. No digest follows, so the
    // receiver sees an unfinished transfer.
    if (!gefuellt) co_return std::move(gefuellt).fehler();
  }

  const Pruefsumme summe = hasher.ergebnis();
  if (auto r = co_await senden.alles_schreiben(summe); !r) co_return std::move(r).fehler();
  co_return Ergebnis<>{};
}

}  // namespace

asio::awaitable<Ergebnis<>> datei_senden(plattform::quic::SendeHaelfte& senden, Datei& datei, std::uint64_t ab,
                                         Stueckmelder fortschritt) {
  // `datei` must stand at its first byte: nothing on this path rewinds it before the start is
  // hashed.
  co_return co_await senden_ab(senden, datei, nullptr, nullptr, ab, fortschritt);
}

asio::awaitable<Ergebnis<>> datei_senden(plattform::quic::SendeHaelfte& senden, const Quelle& quelle,
                                         std::uint64_t ab, Stueckmelder fortschritt, bool& geoeffnet) {
  // Turns true only when the pool job has opened the file, so after an error the caller can tell a
  // failed open from a failure later on. The file is closed when this coroutine ends.
  geoeffnet = false;
  Datei datei;
  co_return co_await senden_ab(senden, datei, &quelle, &geoeffnet, ab, fortschritt);
}

// Blocks on the disk. Every failure, a lack of memory included, gives none without a reason, so a
// caller that needs the cause has to get it by another way.
std::optional<Vorgelesen> vorlesen(const Quelle& quelle, std::uint64_t hoechstens) noexcept {
  try {
    auto datei = Datei::lesen_oeffnen(quelle.wurzel, quelle.unter, quelle.kennung);
    if (!datei) return std::nullopt;
    auto laenge = datei->laenge();
    // Checked before the buffer is sized, so `hoechstens` also bounds the memory used.
    if (!laenge || *laenge > hoechstens) return std::nullopt;
    Vorgelesen v;
    v.koerper.resize(static_cast<std::size_t>(*laenge));
    for (std::size_t da = 0; da < v.koerper.size();) {
      auto n = datei->lesen(std::span(v.koerper).subspan(da));
      // The file became shorter than its length said; a part of it is never handed out.
      if (!n || *n == 0) return std::nullopt;
      da += *n;
    }
    Hasher hasher;
    hasher.aufnehmen(v.koerper);
    v.summe = hasher.ergebnis();
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

asio::awaitable<Ergebnis<>> vorgelesen_senden(plattform::quic::SendeHaelfte& senden, const Vorgelesen& datei,
                                              Stueckmelder fortschritt) {
  const std::span<const std::uint8_t> bytes(datei.koerper);
  co_return co_await am_stueck_senden(senden, datei.koerper.size(), 0, bytes, datei.summe, fortschritt);
}

// Holds one of two forms: with `offen` the bytes are on disk and already in the hasher, without it
// they are in `koerper` and not yet hashed. ausfuehren tells the two apart by `offen` alone.
struct Abschluss::Zustand {
  std::filesystem::path ordner;
  std::filesystem::path teil;
  Teilpflege pflege;
  std::uint64_t groesse = 0;
  Pruefsumme erwartet{};
  Hasher hasher;
  std::optional<Teil> offen;          // a large file: all written already
  std::vector<std::uint8_t> koerper;  // a small file: its bytes, nothing written yet
};

Abschluss::Abschluss() = default;
Abschluss::Abschluss(std::unique_ptr<Zustand> z) : z_(std::move(z)) {}
Abschluss::Abschluss(Abschluss&&) noexcept = default;
Abschluss& Abschluss::operator=(Abschluss&&) noexcept = default;
Abschluss::~Abschluss() = default;

std::uint64_t Abschluss::groesse() const { return z_ ? z_->groesse : 0; }

Pruefsumme Abschluss::summe() const { return z_ ? z_->erwartet : Pruefsumme{}; }

// Blocks on the disk, so it belongs on the pool. The order is digest, flush, close, final name; a
// failure at one step keeps the later ones from running.
Ergebnis<> Abschluss::ausfuehren() {
  if (!z_) return Fehler::io(IoArt::Ungueltig, "kein Empfang");
  Zustand& z = *z_;
  if (!z.offen) {
    // Hashed before the disk is touched, so a small body that does not match is never written.
    z.hasher.aufnehmen(z.koerper);
    if (z.hasher.ergebnis() != z.erwartet) {
      // Nothing was written; a partial file of ours from before goes as after any mismatch.
      if (!z.pflege.neu) {
        if (auto w = plattform::system::wurzel_oeffnen(z.ordner))
          (void)plattform::system::unterhalb_loeschen(w->fd(), z.teil);
      }
      return Kaputt{}.fehler();
    }
    auto t = teil_oeffnen(z.ordner, z.teil, true, z.pflege.neu);
    if (!t) return ortsfehler(std::move(t).fehler());
    z.offen = std::move(*t);
    if (auto r = pflegen(z.pflege.geoeffnet, z.offen->datei.fd(), false); !r) return r;
    // An older partial file may be longer: writing 10 bytes over 40 would leave 30 old ones
    // behind.
    if (auto r = z.offen->datei.kuerzen(0); !r) return ortsfehler(std::move(r).fehler());
    if (auto r = z.offen->datei.schreiben(z.koerper); !r) return ortsfehler(std::move(r).fehler());
  } else if (z.hasher.ergebnis() != z.erwartet) {
    // Closed and then deleted, since a resume from these bytes would carry the wrong content on
    // into the next digest.
    z.offen->datei = Datei();
    (void)::unlinkat(z.offen->ordner.fd(), z.offen->name.c_str(), 0);
    return Kaputt{}.fehler();
  }
  Teil& t = *z.offen;
  // Flushed before it gets its final name: a crash must not leave an empty
  // file there.
  if (auto r = t.datei.sichern(); !r) return ortsfehler(std::move(r).fehler());
  // Called while the descriptor is still open, after content and digest are settled. It is not
  // called when the flush failed.
  if (z.pflege.vollstaendig) z.pflege.vollstaendig(t.datei.fd());
  // Closed before the final naming, so that a write error reported only by the close still keeps
  // the file from getting its name.
  if (auto r = t.datei.schliessen(); !r) return ortsfehler(std::move(r).fehler());
  if (z.pflege.ablegen) {
    if (auto r = z.pflege.ablegen(t.ordner.fd(), t.name); !r) return ortsfehler(std::move(r).fehler());
  }
  return {};
}

bool ist_ortsfehler(const Fehler& fehler) {
  // The cause is required too, so the same words without an underlying error do not count.
  return fehler.form() == Fehler::Form::Text && fehler.text() == ORTSFEHLER && fehler.ursache();
}

// Returns with the digest read but not compared: the file is finished only after ausfuehren has
// succeeded on the result. When the stream breaks in the middle of a larger file, the partial file
// stays for a later resume.
asio::awaitable<Ergebnis<Abschluss>> datei_holen(plattform::quic::EmpfangsHaelfte& empfangen,
                                                 const std::filesystem::path& ordner,
                                                 const std::filesystem::path& teil, Teilpflege pflege,
                                                 Stueckmelder fortschritt) {
  auto z = std::make_unique<Abschluss::Zustand>();
  z->ordner = ordner;
  z->teil = teil;
  std::vector<std::uint8_t> puffer;

  // A resume: the part already here is hashed while the answer travels.
  std::optional<Teil> vorab;
  auto lesen = [&]() -> asio::awaitable<Ergebnis<proto::Nachricht>> {
    co_return co_await proto::nachricht_lesen(empfangen, ANTWORT_MAX);
  };
  Ergebnis<proto::Nachricht> antwort = Fehler::text("Unerwartete Antwort");
  if (pflege.ab > 0) {
    puffer.assign(STUECKGROESSE, 0);
    auto hashen = [&]() -> Ergebnis<> {
      auto t = teil_vorbereiten(ordner, teil, pflege.ab, false, false, z->hasher, puffer);
      if (!t) return std::move(t).fehler();
      vorab = std::move(*t);
      return {};
    };
    // Waits for both, as the job uses `puffer` and the hasher by reference. A failure of the
    // hashing is not returned here: it leaves `vorab` empty, and the answer decides how to go on.
    auto beides = co_await (plattform::laufzeit::auf_pool(hashen) && lesen());
    antwort = std::move(std::get<1>(beides));
  } else {
    antwort = co_await lesen();
  }
  if (!antwort) co_return std::move(antwort).fehler();
  std::uint64_t ab = 0;
  // The second test keeps `groesse - ab` from wrapping round: size 100 with start 120 is refused
  // as an unexpected answer.
  if (const auto* d = antwort->als<proto::Nachricht::Datei>(); d && d->ab <= d->groesse) {
    z->groesse = d->groesse;
    ab = d->ab;
  } else if (const auto* f = antwort->als<proto::Nachricht::Fehlt>()) {
    co_return proto::Fehlt{f->grund}.fehler();
  } else {
    co_return Fehler::text("Unerwartete Antwort");
  }
  // Both limits are checked before a small body gets its memory or new bytes reach the disk.
  if (pflege.groesse && *pflege.groesse != z->groesse) co_return Fehler::text("Unerwartete Größe");
  if (pflege.hoechstens && z->groesse > *pflege.hoechstens) co_return proto::Fehlt{proto::Grund::Fehlt}.fehler();
  const std::uint64_t groesse = z->groesse;

  // A resumed file takes the other path even if it is small, because its partial file is already
  // open. Size 0 belongs here: no body, just the digest.
  if (ab == 0 && !vorab && groesse <= STUECKGROESSE) {
    // Small: the body in memory, all file work in the one job that is left.
    z->koerper.assign(static_cast<std::size_t>(groesse), 0);
    if (groesse > 0) {
      if (auto r = co_await empfangen.genau_lesen(z->koerper); !r) {
        // The stream ending inside the body is reported as a broken connection; other errors pass
        // through unchanged.
        if (r.fehler().hat_ioart(IoArt::Dateiende, false)) co_return Fehler::text("Verbindung unterbrochen");
        co_return std::move(r).fehler();
      }
    }
    if (auto r = co_await empfangen.genau_lesen(z->erwartet); !r) co_return std::move(r).fehler();
    if (fortschritt && groesse > 0) fortschritt(groesse);
    z->pflege = std::move(pflege);
    co_return Abschluss(std::move(z));
  }

  puffer.resize(STUECKGROESSE, 0);
  // The sender may start elsewhere than asked: for a resume at 500 it answers 0 if its file is now
  // shorter than that. The part hashed in advance is then worthless, so hasher and file are set up
  // again at the sender's start.
  if (!vorab || ab != pflege.ab) {
    vorab.reset();
    z->hasher = Hasher();
    auto vorbereiten = [&] {
      // Exclusive creation fits only a start at 0; for a later start the file has to exist already
      // with at least `ab` bytes.
      return teil_vorbereiten(ordner, teil, ab, true, pflege.neu && ab == 0, z->hasher, puffer);
    };
    auto geoeffnet = co_await auf_pool(vorbereiten);
    if (!geoeffnet) co_return std::move(geoeffnet).fehler();
    vorab = std::move(*geoeffnet);
  }
  Teil& t = *vorab;
  if (pflege.geoeffnet) {
    // Runs before the first new byte is written, so whatever the callback does to the file is in
    // place if the transfer breaks off.
    auto markieren = [&] { return pflegen(pflege.geoeffnet, t.datei.fd(), true); };
    if (auto r = co_await auf_pool(markieren); !r) co_return std::move(r).fehler();
  }

  std::uint64_t rest = groesse - ab;
  // `geschrieben` is the end of the data in the file, `angestossen` the point up to which
  // write-back was started. Both begin at `ab`, as this run wrote nothing before it.
  std::uint64_t geschrieben = ab, angestossen = ab;
  while (rest > 0) {
    // One piece is filled, then hashed and written, before the next is read.
    // The reader is woken once per piece, not once per batch of packets.
    const std::size_t soll = stueck(rest);
    std::size_t voll = 0;
    bool ende = false;
    while (voll < soll) {
      auto n = co_await empfangen.voll_lesen(std::span(puffer).subspan(voll, soll - voll));
      // What came is written but not hashed: this hasher ends here, and a resume hashes the file
      // from disk. The stream's error is returned whether or not that write succeeds.
      if (!n) {
        // Keep what came so far: it is the next resume point.
        auto sichern = [&] { return t.datei.schreiben(std::span<const std::uint8_t>(puffer).first(voll)); };
        (void)co_await auf_pool(sichern);
        co_return std::move(n).fehler();
      }
      // The end of the stream before the piece is full. The bytes so far still take the normal way
      // through hashing and writing below, and only then is the break reported.
      if (*n == 0) {
        ende = true;
        break;
      }
      voll += *n;
    }
    if (voll > 0) {
      auto schreiben = [&]() -> Ergebnis<> {
        const auto stueck = std::span<const std::uint8_t>(puffer).first(voll);
        z->hasher.aufnehmen(stueck);
        if (auto r = t.datei.schreiben(stueck); !r) return ortsfehler(std::move(r).fehler());
        geschrieben += stueck.size();
        // From a start at 0, the first call covers the first 8 MiB once that much is written; the
        // next begins where it ended, so the ranges never overlap.
        if (geschrieben - angestossen >= RUECKSCHREIB_ABSTAND) {
          // Only a hint: where it is refused the final flush does it all.
          (void)::sync_file_range(t.datei.fd(), static_cast<off_t>(angestossen),
                                  static_cast<off_t>(geschrieben - angestossen), SYNC_FILE_RANGE_WRITE);
          angestossen = geschrieben;
        }
        return {};
      };
      if (auto r = co_await auf_pool(schreiben); !r) co_return std::move(r).fehler();
      if (fortschritt) fortschritt(voll);
      rest -= voll;
    }
    if (ende) co_return Fehler::text("Verbindung unterbrochen");
  }

  if (auto r = co_await empfangen.genau_lesen(z->erwartet); !r) co_return std::move(r).fehler();
  // From here the result owns the open file, and `t` must not be used any more.
  z->offen = std::move(vorab);
  z->pflege = std::move(pflege);
  co_return Abschluss(std::move(z));
}

asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                            Stueckmelder fortschritt, Erwartung erwartung,
                                            std::function<void()> uebertragen) {
  Teilpflege pflege;
  pflege.groesse = erwartung.groesse;
  auto geholt = co_await datei_holen(empfangen, ordner, teil, std::move(pflege), std::move(fortschritt));
  if (!geholt) co_return std::move(geholt).fehler();
  // Marks the end of the network part: the stream is read to its digest, while check, flush and
  // naming are still to come and may fail.
  if (uebertragen) uebertragen();
  auto abschliessen = [&] { return geholt->ausfuehren(); };
  if (auto r = co_await auf_pool(abschliessen); !r) co_return r;
  // Filled only after success, so on an error the caller's value stays untouched.
  if (erwartung.summe) *erwartung.summe = geholt->summe();
  co_return Ergebnis<>{};
}

asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& teil, Stueckmelder fortschritt) {
  // "/x/y.part" becomes folder "/x" and name "y.part". Links are followed in the folder part, as
  // in a chosen folder, but not at the name.
  const std::filesystem::path ordner = teil.parent_path();
  const std::filesystem::path name = teil.filename();
  co_return co_await datei_empfangen(empfangen, ordner, name, std::move(fortschritt));
}

}  // namespace fennik::uebertragung
