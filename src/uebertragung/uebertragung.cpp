#include "uebertragung/uebertragung.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "plattform/laufzeit/pool.h"
#include "proto/rahmen.h"

namespace fennik::uebertragung {

namespace {

using plattform::blake3::Hasher;
using plattform::blake3::Pruefsumme;
using plattform::laufzeit::auf_pool;

std::size_t stueck(std::uint64_t rest) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(rest, STUECKGROESSE));
}

Fehler fs_fehler(const std::error_code& ec, const std::filesystem::path& pfad) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return Fehler::aus_errno(ec.value(), pfad.string());
  return Fehler::io(IoArt::Sonst, pfad.string() + ": " + ec.message());
}

// The partial file with the folder it lies in, both opened without following
// a link below the chosen folder.
struct Teil {
  Datei ordner;
  std::string name;
  Datei datei;
};

// `verknuepfung_folgen` only for the chosen folder itself: a link there is
// the user's own choice; below it none is followed.
Ergebnis<Datei> ordner_oeffnen(int bei, const char* name, bool verknuepfung_folgen = false) {
  int fd;
  const int folgen = verknuepfung_folgen ? 0 : O_NOFOLLOW;
  do {
    fd = ::openat(bei, name, O_RDONLY | O_DIRECTORY | folgen | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Datei(fd);
  int e = errno;
  // ELOOP: a link; ENOTDIR: a file or a link to one where a folder belongs.
  if (e == ELOOP || e == ENOTDIR) return Fehler::io(IoArt::KeinZugriff, std::string("kein Ordner: ") + name, e);
  return Fehler::aus_errno(e, name);
}

Ergebnis<Teil> teil_oeffnen(const std::filesystem::path& ordner, const std::filesystem::path& teil) {
  if (teil.empty() || teil.is_absolute()) return Fehler::io(IoArt::Ungueltig, "Teildatei: " + teil.string());
  std::vector<std::string> teile;
  for (const auto& k : teil) {
    std::string s = k.string();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == "..") return Fehler::io(IoArt::Ungueltig, "Teildatei: " + teil.string());
    teile.push_back(std::move(s));
  }
  if (teile.empty()) return Fehler::io(IoArt::Ungueltig, "Teildatei: " + teil.string());

  const std::filesystem::path wurzel = ordner.empty() ? std::filesystem::path(".") : ordner;
  std::error_code ec;
  std::filesystem::create_directories(wurzel, ec);
  if (ec) return fs_fehler(ec, wurzel);
  auto aktuell = ordner_oeffnen(AT_FDCWD, wurzel.c_str(), true);
  if (!aktuell) return std::move(aktuell).fehler();
  Datei dir = std::move(*aktuell);

  for (std::size_t i = 0; i + 1 < teile.size(); ++i) {
    const char* name = teile[i].c_str();
    auto naechst = ordner_oeffnen(dir.fd(), name);
    if (!naechst && naechst.fehler().hat_ioart(IoArt::NichtGefunden, false)) {
      if (::mkdirat(dir.fd(), name, 0777) != 0 && errno != EEXIST) return Fehler::aus_errno(errno, name);
      naechst = ordner_oeffnen(dir.fd(), name);
    }
    if (!naechst) return std::move(naechst).fehler();
    dir = std::move(*naechst);
  }

  const std::string& name = teile.back();
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fehler::io(IoArt::KeinZugriff, "Verknüpfung statt Teildatei: " + name, e);
    return Fehler::aus_errno(e, name);
  }
  Datei datei(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fehler::aus_errno(errno, name);
  if (!S_ISREG(st.st_mode)) return Fehler::io(IoArt::KeinZugriff, "keine Datei: " + name);
  return Teil{std::move(dir), name, std::move(datei)};
}

// Steps 3 to 6 of a receive on the pool: open, check, cut to `ab`, hash
// the part already there, position at `ab`.
Ergebnis<Teil> teil_vorbereiten(const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                std::uint64_t ab, Hasher& hasher, std::span<std::uint8_t> puffer) {
  auto t = teil_oeffnen(ordner, teil);
  if (!t) return t;
  auto laenge = t->datei.laenge();
  if (!laenge) return std::move(laenge).fehler();
  if (*laenge < ab) return Fehler::text("Teildatei kürzer als der Fortsetzungspunkt");
  if (auto r = t->datei.kuerzen(ab); !r) return std::move(r).fehler();
  if (auto r = t->datei.setzen(0); !r) return std::move(r).fehler();
  if (auto r = anfang_hashen(t->datei, hasher, puffer, ab); !r) return std::move(r).fehler();
  if (auto r = t->datei.setzen(ab); !r) return std::move(r).fehler();
  return t;
}

}  // namespace

std::string Kaputt::text() const { return "Prüfsumme passt nicht"; }
std::string Kaputt::debug() const { return "Kaputt"; }
Fehler Kaputt::fehler() const { return Fehler::eigen(*this, text()); }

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

asio::awaitable<Ergebnis<>> datei_senden(plattform::quic::SendeHaelfte& senden, Datei& datei, std::uint64_t ab,
                                         Stueckmelder fortschritt) {
  std::vector<std::uint8_t> puffer(STUECKGROESSE, 0);
  Hasher hasher;
  std::uint64_t groesse = 0;
  std::uint64_t start = 0;

  auto vorbereiten = [&]() -> Ergebnis<> {
    auto laenge = datei.laenge();
    if (!laenge) return std::move(laenge).fehler();
    groesse = *laenge;
    start = ab <= groesse ? ab : 0;
    return anfang_hashen(datei, hasher, puffer, start);
  };
  if (auto r = co_await auf_pool(vorbereiten); !r) co_return std::move(r).fehler();

  const proto::Nachricht kopf = proto::Nachricht::Datei{groesse, start};
  if (auto r = co_await proto::nachricht_schreiben(senden, kopf); !r) co_return std::move(r).fehler();

  std::uint64_t rest = groesse - start;
  while (rest > 0) {
    const std::size_t soll = stueck(rest);
    auto lesen = [&]() -> Ergebnis<std::size_t> {
      auto n = datei.lesen(std::span(puffer).first(soll));
      if (n && *n > 0) hasher.aufnehmen(std::span(puffer).first(*n));
      return n;
    };
    auto n = co_await auf_pool(lesen);
    if (!n) co_return std::move(n).fehler();
    if (*n == 0) co_return Fehler::text("Datei wurde beim Senden kürzer");
    if (auto r = co_await senden.alles_schreiben(std::span<const std::uint8_t>(puffer).first(*n)); !r)
      co_return std::move(r).fehler();
    if (fortschritt) fortschritt(*n);
    rest -= *n;
  }

  const Pruefsumme summe = hasher.ergebnis();
  if (auto r = co_await senden.alles_schreiben(summe); !r) co_return std::move(r).fehler();
  co_return Ergebnis<>{};
}

asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                            Stueckmelder fortschritt, Erwartung erwartung) {
  auto antwort = co_await proto::nachricht_lesen(empfangen);
  if (!antwort) co_return std::move(antwort).fehler();
  std::uint64_t groesse = 0;
  std::uint64_t ab = 0;
  if (const auto* d = antwort->als<proto::Nachricht::Datei>(); d && d->ab <= d->groesse) {
    groesse = d->groesse;
    ab = d->ab;
  } else if (const auto* f = antwort->als<proto::Nachricht::Fehlt>()) {
    co_return proto::Fehlt{f->grund}.fehler();
  } else {
    co_return Fehler::text("Unerwartete Antwort");
  }
  if (erwartung.groesse && *erwartung.groesse != groesse) co_return Fehler::text("Unerwartete Größe");

  std::vector<std::uint8_t> puffer(STUECKGROESSE, 0);
  Hasher hasher;
  auto vorbereiten = [&] { return teil_vorbereiten(ordner, teil, ab, hasher, puffer); };
  auto geoeffnet = co_await auf_pool(vorbereiten);
  if (!geoeffnet) co_return std::move(geoeffnet).fehler();
  Teil t = std::move(*geoeffnet);

  std::uint64_t rest = groesse - ab;
  while (rest > 0) {
    // Fill one piece from the stream before writing it: the stream hands out
    // much smaller reads than a piece.
    const std::size_t soll = stueck(rest);
    std::size_t voll = 0;
    bool ende = false;
    while (voll < soll) {
      auto n = co_await empfangen.etwas_lesen(std::span(puffer).subspan(voll, soll - voll));
      if (!n) {
        // Keep what came so far: it is the next resume point.
        auto schreiben = [&] { return t.datei.schreiben(std::span<const std::uint8_t>(puffer).first(voll)); };
        (void)co_await auf_pool(schreiben);
        co_return std::move(n).fehler();
      }
      if (*n == 0) {
        ende = true;
        break;
      }
      voll += *n;
    }
    if (voll > 0) {
      auto schreiben = [&]() -> Ergebnis<> {
        const auto stueck = std::span<const std::uint8_t>(puffer).first(voll);
        hasher.aufnehmen(stueck);
        return t.datei.schreiben(stueck);
      };
      if (auto r = co_await auf_pool(schreiben); !r) co_return std::move(r).fehler();
      if (fortschritt) fortschritt(voll);
      rest -= voll;
    }
    if (ende) co_return Fehler::text("Verbindung unterbrochen");
  }

  Pruefsumme erwartet{};
  if (auto r = co_await empfangen.genau_lesen(erwartet); !r) co_return std::move(r).fehler();

  auto abschliessen = [&]() -> Ergebnis<> {
    if (auto r = t.datei.sichern(); !r) return r;
    return t.datei.schliessen();
  };
  if (auto r = co_await auf_pool(abschliessen); !r) co_return std::move(r).fehler();

  if (erwartung.summe) *erwartung.summe = erwartet;
  if (hasher.ergebnis() != erwartet) {
    auto loeschen = [&] { (void)::unlinkat(t.ordner.fd(), t.name.c_str(), 0); };
    (void)co_await auf_pool(loeschen);
    co_return Kaputt{}.fehler();
  }
  co_return Ergebnis<>{};
}

asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& teil, Stueckmelder fortschritt) {
  const std::filesystem::path ordner = teil.parent_path();
  const std::filesystem::path name = teil.filename();
  co_return co_await datei_empfangen(empfangen, ordner, name, std::move(fortschritt));
}

}  // namespace fennik::uebertragung
