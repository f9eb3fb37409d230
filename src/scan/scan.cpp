#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/text/utf8.h"

namespace fennik::scan {

namespace {

constexpr std::size_t LESEBLOCK = 65536;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& a) noexcept : fd_(std::exchange(a.fd_, -1)) {}
  Fd& operator=(Fd&& a) noexcept {
    if (this != &a) {
      zu();
      fd_ = std::exchange(a.fd_, -1);
    }
    return *this;
  }
  ~Fd() { zu(); }
  int get() const { return fd_; }
  int loslassen() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void zu() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

int oeffnen_bei(int bei, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(bei, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One folder on the way down from the root.  Its identity checks the way
// back up through "..", so the walk opens every folder once and never walks
// the path from the root again.
struct Ebene {
  dev_t geraet;
  ino_t knoten;
  std::size_t pfadlaenge;          // of the folder's path below the root
  std::vector<std::string> unter;  // subfolders still to walk, the last first
};

bool gleich(const struct stat& st, const Ebene& e) { return st.st_dev == e.geraet && st.st_ino == e.knoten; }

// A folder below the root, opened component by component without following
// any link; only when it is still the folder `erwartet` names.  The slow way
// back, for a folder that was moved while the walk was below it.
Fd ordner_wieder_oeffnen(int wurzel, std::string_view pfad, const Ebene& erwartet) {
  Fd aktuell(oeffnen_bei(wurzel, ".", O_RDONLY | O_DIRECTORY));
  while (!pfad.empty() && aktuell) {
    const auto schnitt = pfad.find('/');
    const std::string teil(pfad.substr(0, schnitt));
    aktuell = Fd(oeffnen_bei(aktuell.get(), teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    pfad = schnitt == std::string_view::npos ? std::string_view() : pfad.substr(schnitt + 1);
  }
  struct stat st {};
  if (!aktuell || ::fstat(aktuell.get(), &st) != 0 || !gleich(st, erwartet)) return Fd();
  return aktuell;
}

bool unter_unvollstaendigem(std::string_view pfad, const std::vector<std::string>& unvollstaendig) {
  for (const auto& o : unvollstaendig)
    if (liegt_in(pfad, o)) return true;
  return false;
}

std::string hex(const plattform::blake3::Pruefsumme& p) { return plattform::blake3::pruefsumme_hex(p); }

}  // namespace

bool liegt_in(std::string_view pfad, std::string_view ordner) {
  if (ordner.empty()) return true;
  return pfad.size() >= ordner.size() && pfad.substr(0, ordner.size()) == ordner &&
         (pfad.size() == ordner.size() || pfad[ordner.size()] == '/');
}

std::int64_t zeit_ms(const struct timespec& t) {
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return static_cast<std::int64_t>(ns / 1000000);  // truncates toward zero
}

std::int64_t jetzt_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return zeit_ms(t);
}

Ergebnis<plattform::blake3::Pruefsumme> datei_hash_berechnen(int fd) {
  plattform::blake3::Hasher hasher;
  std::vector<std::uint8_t> puffer(LESEBLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, puffer.data(), puffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fehler::aus_errno(errno, "lesen");
    }
    if (n == 0) break;
    hasher.aufnehmen(std::span<const std::uint8_t>(puffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.ergebnis();
}

Ergebnis<plattform::blake3::Pruefsumme> datei_hash_berechnen(const std::filesystem::path& pfad) {
  Fd fd(oeffnen_bei(AT_FDCWD, pfad.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd) return Fehler::aus_errno(errno, pfad.string());
  return datei_hash_berechnen(fd.get());
}

void version_erhoehen(proto::Versionsvektor& version, const std::string& geraet) {
  auto& zaehler = version[geraet];
  if (zaehler < std::numeric_limits<std::uint64_t>::max()) ++zaehler;
}

std::optional<ScanErgebnis> ordner_scannen(const std::filesystem::path& wurzel, Eintraege& manifest,
                                           const std::string& eigene_id,
                                           const std::optional<std::string>& ausgenommen) {
  if (ausgenommen && ausgenommen->empty()) return std::nullopt;
  Fd wurzel_fd(oeffnen_bei(AT_FDCWD, wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!wurzel_fd) return std::nullopt;

  ScanErgebnis ergebnis;
  const std::int64_t jetzt = jetzt_ms();
  std::set<std::string> gesehen;
  // Folders whose listing was incomplete: nothing at or below them is deleted.
  std::vector<std::string> unvollstaendig;
  bool wurzel_leer = true;

  // A file found in the listing: compared with its entry and hashed (through
  // the open folder, so neither a link nor the length of the path matters).
  auto datei_nehmen = [&](int ordner_fd, const char* name, std::string pfad, const struct stat& st) {
    const auto groesse = static_cast<std::uint64_t>(st.st_size);
    const auto geaendert = zeit_ms(st.st_mtim);
    auto [platz, neu_gesehen] = gesehen.insert(std::move(pfad));
    const std::string& p = *platz;
    if (!neu_gesehen) return;
    auto alt = manifest.find(p);
    const bool lebt = alt != manifest.end() && alt->second.hash.has_value();
    if (lebt && alt->second.groesse == groesse && alt->second.geaendert == geaendert) return;
    if (static_cast<std::uint64_t>(jetzt - geaendert) < static_cast<std::uint64_t>(FRISCH_MS)) {
      ergebnis.zu_frisch.push_back(p);
      return;
    }
    // Non-blocking and regular files only: a FIFO swapped in holds no thread.
    Fd datei(oeffnen_bei(ordner_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat jetzt_st {};
    std::optional<Ergebnis<plattform::blake3::Pruefsumme>> summe;
    if (datei && ::fstat(datei.get(), &jetzt_st) == 0 && S_ISREG(jetzt_st.st_mode)) summe = datei_hash_berechnen(datei.get());
    if (!summe || !*summe) {
      ergebnis.gesperrt.push_back(p);
      return;
    }
    std::string hash = hex(**summe);
    if (lebt && *alt->second.hash == hash) {
      alt->second.groesse = groesse;
      alt->second.geaendert = geaendert;
      return;
    }
    proto::Versionsvektor version = alt != manifest.end() ? alt->second.version : proto::Versionsvektor{};
    version_erhoehen(version, eigene_id);
    (lebt ? ergebnis.geaendert : ergebnis.neu).push_back(p);
    manifest.insert_or_assign(p, proto::Eintrag{p, groesse, geaendert, std::move(hash), std::move(version), eigene_id});
  };

  // Lists the open folder at `pfad`: its files are taken at once, its
  // subfolders returned.  False when the listing failed or broke off.
  auto auflisten = [&](int ordner_fd, const std::string& pfad, std::vector<std::string>& unter) {
    const bool ist_wurzel = pfad.empty();
    DIR* liste = nullptr;
    if (const int kopie = ::fcntl(ordner_fd, F_DUPFD_CLOEXEC, 0); kopie >= 0) {
      liste = ::fdopendir(kopie);
      if (!liste) ::close(kopie);
    }
    if (!liste) return false;
    bool vollstaendig = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(liste);
      if (!e) {
        vollstaendig = errno == 0;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (ist_wurzel) wurzel_leer = false;
      std::string unterpfad = ist_wurzel ? std::string(name) : pfad + "/" + std::string(name);
      auto auslassen = [&] {
        ++ergebnis.ausgelassen;
        if (ergebnis.ausgelassen_beispiele.size() < AUSGELASSEN_BEISPIELE)
          ergebnis.ausgelassen_beispiele.push_back(plattform::utf8::ersetzen(unterpfad));
      };
      const bool gueltig = pfad::utf8_gueltig(name);
      if (gueltig && pfad::name_ignorieren(name)) continue;
      if (!gueltig || !pfad::pfadteil_pruefen(name)) {
        auslassen();
        continue;
      }
      struct stat st {};
      if (::fstatat(ordner_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Unknown what it is: whatever the manifest knows there stays.
        unvollstaendig.push_back(std::move(unterpfad));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (ausgenommen && unterpfad == *ausgenommen) continue;
        unter.emplace_back(name);
      } else if (S_ISREG(st.st_mode)) {
        datei_nehmen(ordner_fd, e->d_name, std::move(unterpfad), st);
      } else if (S_ISLNK(st.st_mode)) {
        auslassen();
      }
      // Links, FIFOs, sockets and devices are not part of the folder.
    }
    ::closedir(liste);
    return vollstaendig;
  };

  // Depth first, the subfolder found last first; one folder open at a time,
  // each entered from its parent and left through "..".
  std::string pfad;
  std::vector<Ebene> stapel;
  {
    struct stat st {};
    if (::fstat(wurzel_fd.get(), &st) != 0) return std::nullopt;
    stapel.push_back({st.st_dev, st.st_ino, 0, {}});
    if (!auflisten(wurzel_fd.get(), pfad, stapel.back().unter)) return std::nullopt;
  }
  Fd aktuell(::fcntl(wurzel_fd.get(), F_DUPFD_CLOEXEC, 0));
  while (!stapel.empty()) {
    Ebene& oben = stapel.back();
    if (oben.unter.empty()) {
      stapel.pop_back();
      if (stapel.empty()) break;
      const Ebene& zurueck = stapel.back();
      pfad.resize(zurueck.pfadlaenge);
      Fd hoch(aktuell ? oeffnen_bei(aktuell.get(), "..", O_RDONLY | O_DIRECTORY) : -1);
      struct stat st {};
      if (!hoch || ::fstat(hoch.get(), &st) != 0 || !gleich(st, zurueck))
        hoch = ordner_wieder_oeffnen(wurzel_fd.get(), pfad, zurueck);
      if (!hoch) {
        // Moved or gone: what was still to walk there stays as it is.
        for (const auto& name : zurueck.unter) unvollstaendig.push_back(pfad.empty() ? name : pfad + "/" + name);
        stapel.back().unter.clear();
      }
      aktuell = std::move(hoch);
      continue;
    }
    const std::string name = std::move(oben.unter.back());
    oben.unter.pop_back();
    std::string unterpfad = pfad.empty() ? name : pfad + "/" + name;
    Fd kind(oeffnen_bei(aktuell.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    struct stat st {};
    if (!kind || ::fstat(kind.get(), &st) != 0) {
      unvollstaendig.push_back(std::move(unterpfad));
      continue;
    }
    pfad = std::move(unterpfad);
    stapel.push_back({st.st_dev, st.st_ino, pfad.size(), {}});
    if (!auflisten(kind.get(), pfad, stapel.back().unter)) unvollstaendig.push_back(pfad);
    aktuell = std::move(kind);
  }

  if (wurzel_leer) {
    for (const auto& [p, eintrag] : manifest)
      if (eintrag.hash) return std::nullopt;
  }

  for (const auto& [p, eintrag] : manifest) {
    if (!eintrag.hash || gesehen.contains(p) || unter_unvollstaendigem(p, unvollstaendig)) continue;
    ergebnis.geloescht.push_back(p);
  }
  for (const auto& p : ergebnis.geloescht) {
    auto& eintrag = manifest.at(p);
    eintrag.hash.reset();
    eintrag.groesse = 0;
    version_erhoehen(eintrag.version, eigene_id);
    eintrag.autor = eigene_id;
  }
  return ergebnis;
}

}  // namespace fennik::scan
