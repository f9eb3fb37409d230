/*
 * Brings one file of the partner into the shared folder, by a local copy where possible and by
 * transfer otherwise. Both ways fill the same partial file, which is checked against the announced
 * hash, given the partner's time and renamed onto the target. The target is compared with its
 * manifest entry before the work and again just before the rename, so an edit made meanwhile is
 * kept. Paths are reached through directory descriptors beneath the root, and the manifest and the
 * status each have their own lock.
 */
#include "ordner/holen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ordner/loeschen.h"
#include "ordner/statusaenderungen.h"
#include "plattform/laufzeit/pool.h"
#include "proto/rahmen.h"
#include "scan/scan.h"
#include "uebertragung/uebertragung.h"

namespace fennik::ordner {

namespace {

// The metadata of `rel` itself beneath the root: none when nothing is
// there; a link on the way counts as something standing there.
struct Befund {
  // `st` stays zeroed when `da` comes from a parent that could not be opened, so such an entry is
  // not taken for a regular file.
  bool da = false;
  struct stat st {};
};

Befund nachsehen(const Wurzel& wurzel, const std::filesystem::path& rel) {
  const auto teilung = teilen(rel);
  auto ordner = wurzel.oeffnen(teilung.ordner, O_PATH | O_DIRECTORY);
  Befund b;
  if (!ordner) {
    const int e = static_cast<int>(ordner.fehler().code());
    // A missing parent, or a file standing where a folder should be, means nothing is there. Other
    // failures count as occupied, so doubt blocks a replacement instead of allowing it.
    b.da = !(ordner.fehler().hat_ioart(IoArt::NichtGefunden) || e == ENOTDIR);
    return b;
  }
  b.da = ::fstatat(ordner->fd(), teilung.name.c_str(), &b.st, AT_SYMLINK_NOFOLLOW) == 0;
  return b;
}

// Best effort: a failure leaves the file with its present time, and `datei_holen` records whatever
// time the disk then shows.
void zeit_setzen(const Wurzel& wurzel, const std::filesystem::path& teil, std::int64_t geaendert) {
  auto datei = wurzel.oeffnen(teil, O_WRONLY);
  if (!datei) return;
  // A negative time becomes 0, since its remainder would be a negative nanosecond count, which
  // futimens refuses. 1500 ms becomes 1 s and 500000000 ns.
  const std::int64_t ms = geaendert < 0 ? 0 : geaendert;
  struct timespec zeiten[2];
  zeiten[0].tv_sec = 0;
  zeiten[0].tv_nsec = UTIME_OMIT;
  zeiten[1].tv_sec = ms / 1000;
  zeiten[1].tv_nsec = (ms % 1000) * 1000000;
  (void)::futimens(datei->fd(), zeiten);
}

}  // namespace

// Besides fixing the length, this keeps slashes and dots out of the partial file's name, which
// `teil_relpfad` cuts from the hash.
bool hash_gueltig(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::filesystem::path teil_relpfad(std::string_view hash) {
  return std::filesystem::path(TEILORDNER) / (std::string(hash.substr(0, 40)) + ".teil");
}

bool eintrag_da(const Wurzel& wurzel, const std::filesystem::path& rel) { return nachsehen(wurzel, rel).da; }

// An absent entry, or one without a hash, expects nothing on disk; an entry with a hash expects a
// regular file of equal size and millisecond time. The content is not read, so an edit that keeps
// both goes unnoticed.
bool unveraendert_pruefen(const Wurzel& wurzel, const std::filesystem::path& rel,
                          const std::optional<proto::Eintrag>& eintrag) {
  const bool erwartet = eintrag && eintrag->hash;
  const auto b = nachsehen(wurzel, rel);
  if (!b.da) return !erwartet;
  if (!erwartet || !S_ISREG(b.st.st_mode)) return false;
  return static_cast<std::uint64_t>(b.st.st_size) == eintrag->groesse && scan::zeit_ms(b.st.st_mtim) == eintrag->geaendert;
}

bool datei_kopieren(const Wurzel& wurzel, const std::filesystem::path& quelle, const std::filesystem::path& teil,
                    std::string_view hash) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the type is then checked on the open
  // descriptor, so the file tested is the file read.
  auto ein = wurzel.oeffnen(quelle, O_RDONLY | O_NONBLOCK);
  if (!ein) return false;
  struct stat st {};
  if (::fstat(ein->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto aus = wurzel.oeffnen(teil, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!aus) return false;
  plattform::blake3::Hasher hasher;
  std::vector<std::uint8_t> puffer(uebertragung::STUECKGROESSE);
  for (;;) {
    auto n = ein->lesen(puffer);
    if (!n) return false;
    if (*n == 0) break;
    const auto stueck = std::span<const std::uint8_t>(puffer).first(*n);
    if (!aus->schreiben(stueck)) return false;
    hasher.aufnehmen(stueck);
  }
  // Closing is checked as well, because a write error may surface only then.
  if (!aus->schliessen()) return false;
  return plattform::blake3::pruefsumme_hex(hasher.ergebnis()) == hash;
}

bool name_nicht_speicherbar(int fehlercode) {
  return fehlercode == ENAMETOOLONG || fehlercode == EILSEQ || fehlercode == EINVAL;
}

// Trouble with this one file gives NichtPlatziert or NameNichtSpeicherbar, while a failed stream
// or an unusable root comes back as an error.
asio::awaitable<Ergebnis<Geholt>> datei_holen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                              proto::Eintrag partner, std::optional<proto::Eintrag> lokal,
                                              netz::Verbindung verbindung, std::function<void()> uebertragen) {
  constexpr auto nicht = Geholt::NichtPlatziert;
  const auto rel = relpfad_bilden(partner.pfad);
  if (!rel || !partner.hash || !hash_gueltig(*partner.hash)) co_return nicht;
  const std::string hash = *partner.hash;
  auto wurzel_r = Wurzel::oeffnen(arbeiter->pfad);
  if (!wurzel_r) co_return std::move(wurzel_r).fehler();
  const Wurzel wurzel = std::move(*wurzel_r);

  if (!unveraendert_pruefen(wurzel, *rel, lokal)) co_return nicht;
  const auto teil = teil_relpfad(hash);
  if (auto r = wurzel.ordner_anlegen(TEILORDNER); !r) co_return std::move(r).fehler();

  // Content already here under another path is copied, not transferred.
  std::optional<proto::Eintrag> kandidat;
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    kandidat = dienst::anderswo_mit_hash(*arbeiter, hash, partner.pfad);
  }
  bool kopiert = false;
  if (kandidat) {
    const auto quelle = relpfad_bilden(kandidat->pfad);
    // The source must still match its entry, otherwise its hash in the manifest says nothing about
    // the bytes on disk.
    if (quelle && unveraendert_pruefen(wurzel, *quelle, kandidat)) {
      auto r = co_await plattform::laufzeit::auf_pool([&] { return datei_kopieren(wurzel, *quelle, teil, hash); });
      kopiert = r && *r;
    }
  }
  if (kopiert && uebertragen) uebertragen();

  if (!kopiert) {
    // A partial file left by an earlier try sets the offset: with 1048576 bytes present, the
    // request asks for the rest from 1048576. Anything but a regular file gives 0.
    const auto vorher = nachsehen(wurzel, teil);
    const std::uint64_t ab = vorher.da && S_ISREG(vorher.st.st_mode) ? static_cast<std::uint64_t>(vorher.st.st_size) : 0;
    auto strom = co_await verbindung.strom_oeffnen();
    if (!strom) co_return std::move(strom).fehler();
    strom->empfangen.stille_setzen(arbeiter->stille);
    const proto::Nachricht anfrage = proto::Nachricht::Hole{partner.pfad, hash, ab};
    if (auto r = co_await proto::nachricht_schreiben(strom->senden, anfrage); !r) co_return std::move(r).fehler();
    plattform::blake3::Pruefsumme summe{};
    const uebertragung::Stueckmelder fortschritt = [arbeiter](std::uint64_t n) {
      std::lock_guard sperre(arbeiter->stand_sperre);
      // `laeuft` may be empty, in which case there is no progress to add to.
      if (arbeiter->stand.laeuft) arbeiter->stand.laeuft->fertig += n;
    };
    const uebertragung::Erwartung erwartung{partner.groesse, &summe};
    auto r = co_await uebertragung::datei_empfangen(strom->empfangen, wurzel.pfad(), teil, fortschritt, erwartung,
                                                    std::move(uebertragen));
    strom->senden.zuruecksetzen();
    if (!r) {
      // These two concern the file and not the connection, so the caller gets a plain "not
      // placed".
      if (r.fehler().als<proto::Fehlt>() || r.fehler().als<uebertragung::Kaputt>()) co_return nicht;
      co_return std::move(r).fehler();
    }
    // A wrong body is removed, because a later try would resume from its length and keep the bad
    // bytes.
    if (plattform::blake3::pruefsumme_hex(summe) != hash) {
      const auto t = teilen(teil);
      if (auto o = wurzel.oeffnen(t.ordner, O_PATH | O_DIRECTORY)) (void)::unlinkat(o->fd(), t.name.c_str(), 0);
      co_return nicht;
    }
  }

  // From here on no wait until the rename: nothing comes between the second
  // check and the move.
  zeit_setzen(wurzel, teil, partner.geaendert);
  const auto ziel = teilen(*rel);
  auto ziel_ordner = wurzel.ordner_anlegen(ziel.ordner);
  if (!ziel_ordner)
    co_return name_nicht_speicherbar(static_cast<int>(ziel_ordner.fehler().code())) ? Geholt::NameNichtSpeicherbar
                                                                                    : nicht;
  // A local edit made during the transfer shows here; the finished partial file stays for a later
  // try.
  if (!unveraendert_pruefen(wurzel, *rel, lokal)) co_return nicht;
  auto teil_ordner = wurzel.oeffnen(TEILORDNER, O_PATH | O_DIRECTORY);
  const auto teilname = teilen(teil).name;
  // The rename replaces the target in one step, so a reader sees the old file or the new one, not
  // half of either.
  if (!teil_ordner ||
      ::renameat(teil_ordner->fd(), teilname.c_str(), ziel_ordner->fd(), ziel.name.c_str()) != 0) {
    // The complete partial file stays: a later try costs no transfer.
    if (teil_ordner && name_nicht_speicherbar(errno)) co_return Geholt::NameNichtSpeicherbar;
    gesperrt_vermerken(*arbeiter, partner.pfad);
    co_return nicht;
  }
  struct stat st {};
  if (::fstatat(ziel_ordner->fd(), ziel.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    co_return Fehler::aus_errno(errno, partner.pfad);
  proto::Eintrag gespeichert = partner;
  // Size and time are read back from disk, since a file system may store times more coarsely. With
  // the partner's time in the entry, `unveraendert_pruefen` would then report a local change that
  // nobody made.
  gespeichert.groesse = static_cast<std::uint64_t>(st.st_size);
  gespeichert.geaendert = scan::zeit_ms(st.st_mtim);
  {
    std::lock_guard sperre(arbeiter->manifest_sperre);
    dienst::manifest_eintragen(*arbeiter, std::move(gespeichert));
  }
  {
    std::lock_guard sperre(arbeiter->stand_sperre);
    gesperrt_austragen(arbeiter->stand.gesperrt, partner.pfad);
  }
  co_return Geholt::Platziert;
}

}  // namespace fennik::ordner
