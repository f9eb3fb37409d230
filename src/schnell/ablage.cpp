#include "schnell/ablage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/blake3/hasher.h"
#include "plattform/system/unterhalb.h"

namespace fennik::schnell {

namespace {

namespace fs = std::filesystem;
using plattform::system::Deskriptor;

constexpr const char* MARKE = "user.fennik.teil";
constexpr unsigned TEILNAMEN_MAX = 100;

// What lies at a partial file's place.
enum class Befund : std::uint8_t { Frei, Eigen, Fremd };

bool markiert(int fd, const std::string& zielname) {
  std::array<char, pfad::NAME_MAX_BYTES + 1> wert{};
  const ssize_t n = ::fgetxattr(fd, MARKE, wert.data(), wert.size());
  return n >= 0 && std::string_view(wert.data(), static_cast<std::size_t>(n)) == zielname;
}

// `bekannt`: we made this partial file ourselves in this receive.
Befund ansehen(int wurzel, const fs::path& teil, const std::string& zielname, bool bekannt, std::uint64_t& laenge) {
  laenge = 0;
  if (wurzel < 0) return Befund::Frei;
  auto d = plattform::system::unterhalb_oeffnen(wurzel, teil, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!d) {
    // A link is something there; any other failure the create will report.
    if (d.fehler().hat_ioart(IoArt::KeinZugriff) && d.fehler().code() == ELOOP) return Befund::Fremd;
    return Befund::Frei;
  }
  struct stat st {};
  if (::fstat(d->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Befund::Fremd;
  if (!bekannt && !markiert(d->fd(), zielname)) return Befund::Fremd;
  laenge = static_cast<std::uint64_t>(st.st_size);
  return Befund::Eigen;
}

int wurzel_fd(const std::optional<Ergebnis<Deskriptor>>& w) { return w && *w ? (**w).fd() : -1; }

bool bekannt(const Ziel& z) { return z.eigen || (z.angelegt && z.angelegt->load()); }

}  // namespace

std::string teilname(std::string_view zielname, unsigned k) {
  std::string basis(zielname);
  if (k > 1) basis += "~" + std::to_string(k);
  if (basis.size() + TEILENDUNG.size() <= pfad::NAME_MAX_BYTES) return basis + std::string(TEILENDUNG);
  // Too long: a cut start and a digest of the whole name, within the limit.
  const auto summe = plattform::blake3::hash_berechnen(std::string_view(basis));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string kennung = "~";
  for (std::size_t i = 0; i < 8; ++i) {
    kennung += HEX[summe[i] >> 4];
    kennung += HEX[summe[i] & 0xF];
  }
  const std::size_t platz = pfad::NAME_MAX_BYTES - TEILENDUNG.size() - kennung.size();
  return std::string(pfad::utf8_kuerzen(basis, platz)) + kennung + std::string(TEILENDUNG);
}

std::vector<std::optional<Ziel>> ziele_waehlen(const fs::path& ordner, const std::vector<proto::DateiInfo>& dateien) {
  std::vector<std::optional<Ziel>> ziele;
  ziele.reserve(dateien.size());
  pfad::VergebenePfade vergeben;
  std::map<std::string, fs::path> oben;
  // A file and a path below it ("f" and "f/g") cannot both be placed: the
  // first listed wins, the other is refused here rather than by whichever
  // finishes first.
  std::set<fs::path> dateipfade;
  std::set<fs::path> ordnerpfade;
  auto kreuzt = [&](const fs::path& p) {
    if (dateipfade.count(p) == 0 && ordnerpfade.count(p) > 0) return true;
    for (fs::path o = p.parent_path(); !o.empty(); o = o.parent_path())
      if (dateipfade.count(o) > 0) return true;
    return false;
  };
  for (const auto& d : dateien) {
    auto geprueft = pfad::pfad_pruefen(d.pfad);
    if (!geprueft || geprueft->empty() || kreuzt(*geprueft)) {
      ziele.emplace_back();
      continue;
    }
    dateipfade.insert(*geprueft);
    for (fs::path o = geprueft->parent_path(); !o.empty(); o = o.parent_path()) ordnerpfade.insert(o);
    auto teil = geprueft->begin();
    const std::string name = teil->string();
    auto eintrag = oben.find(name);
    if (eintrag == oben.end()) {
      const auto frei = pfad::freien_pfad_finden(ordner, name, vergeben);
      vergeben.hinzufuegen(frei);
      eintrag = oben.emplace(name, frei.filename()).first;
    }
    Ziel z;
    z.ziel = eintrag->second;
    for (++teil; teil != geprueft->end(); ++teil) z.ziel /= *teil;
    ziele.emplace_back(std::move(z));
  }

  // The partial files, once every target is known: none is a target, none
  // is taken twice, none is a file that is not ours.
  std::set<fs::path> belegt;
  for (const auto& z : ziele)
    if (z) belegt.insert(z->ziel);
  std::optional<Ergebnis<Deskriptor>> wurzel;
  for (auto& z : ziele) {
    if (!z) continue;
    if (!wurzel) wurzel = plattform::system::wurzel_oeffnen(ordner);
    const std::string zielname = z->ziel.filename().string();
    for (unsigned k = 1; k <= TEILNAMEN_MAX; ++k) {
      z->teil = z->ziel.parent_path() / teilname(zielname, k);
      if (belegt.count(z->teil)) continue;
      const Befund b = ansehen(wurzel_fd(wurzel), z->teil, zielname, false, z->ab);
      if (b == Befund::Fremd) continue;
      z->eigen = b == Befund::Eigen;
      break;
    }
    // Past the last name the exclusive create fails: the file is skipped.
    belegt.insert(z->teil);
    z->angelegt = std::make_shared<std::atomic<bool>>(false);
  }
  return ziele;
}

Ergebnis<> teil_messen(const fs::path& ordner, Ziel& ziel) {
  auto wurzel = plattform::system::wurzel_oeffnen(ordner);
  const int fd = wurzel ? wurzel->fd() : -1;
  switch (ansehen(fd, ziel.teil, ziel.ziel.filename().string(), bekannt(ziel), ziel.ab)) {
    case Befund::Frei:
      ziel.eigen = false;
      if (ziel.angelegt) ziel.angelegt->store(false);
      return {};
    case Befund::Eigen:
      ziel.eigen = true;
      return {};
    case Befund::Fremd:
      break;
  }
  return Fehler::io(IoArt::Vorhanden, "fremde Datei statt Teildatei: " + (ordner / ziel.teil).string());
}

void teil_loeschen(const fs::path& ordner, const Ziel& ziel) {
  auto wurzel = plattform::system::wurzel_oeffnen(ordner);
  if (!wurzel) return;
  std::uint64_t laenge = 0;
  if (ansehen(wurzel->fd(), ziel.teil, ziel.ziel.filename().string(), bekannt(ziel), laenge) != Befund::Eigen)
    return;
  // Removes a link itself, never its target.
  (void)plattform::system::unterhalb_loeschen(wurzel->fd(), ziel.teil);
}

uebertragung::Teilpflege teilpflege(const fs::path& ordner, const Ziel& ziel, std::uint64_t angeboten) {
  uebertragung::Teilpflege p;
  p.ab = ziel.ab;
  p.hoechstens = angeboten;
  p.neu = !bekannt(ziel);
  const std::string zielname = ziel.ziel.filename().string();
  p.geoeffnet = [zielname, angelegt = ziel.angelegt](int fd, bool bleibt) -> Ergebnis<> {
    if (angelegt) angelegt->store(true);
    // Only a partial file that may outlast its job needs the mark.  Without
    // extended attributes only this receive knows the file as ours.
    if (bleibt) (void)::fsetxattr(fd, MARKE, zielname.data(), zielname.size(), 0);
    return {};
  };
  p.vollstaendig = [](int fd) { (void)::fremovexattr(fd, MARKE); };
  const fs::path ort = ordner / ziel.ziel.parent_path();
  p.ablegen = [ort, zielname](int ordner_fd, const std::string& name) -> Ergebnis<> {
    // Into place under a free name; nothing that is there is replaced.
    pfad::VergebenePfade vergeben;
    for (;;) {
      const fs::path kandidat = pfad::freien_pfad_finden(ort, zielname, vergeben);
      auto r = plattform::system::unterhalb_umbenennen(ordner_fd, name, kandidat.filename(), false);
      if (r || !r.fehler().hat_ioart(IoArt::Vorhanden, false)) return r;
      vergeben.hinzufuegen(kandidat);
    }
  };
  return p;
}

}  // namespace fennik::schnell
