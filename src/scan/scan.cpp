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

struct Gefunden {
  std::string pfad;
  std::uint64_t groesse;
  std::int64_t geaendert;
};

struct Stapelplatz {
  std::vector<std::string> teile;  // the folder's components below the root
  std::string pfad;                // the same, "/"-joined
};

// A folder below the root, opened component by component without following
// any link; a link swapped in since the listing fails here.
Fd ordner_oeffnen(int wurzel, const std::vector<std::string>& teile) {
  Fd aktuell(oeffnen_bei(wurzel, ".", O_RDONLY | O_DIRECTORY));
  for (const auto& teil : teile) {
    if (!aktuell) break;
    aktuell = Fd(oeffnen_bei(aktuell.get(), teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  }
  return aktuell;
}

// True when `pfad` is `ordner` or lies below it.
bool liegt_in(std::string_view pfad, std::string_view ordner) {
  if (ordner.empty()) return true;
  return pfad.size() >= ordner.size() && pfad.substr(0, ordner.size()) == ordner &&
         (pfad.size() == ordner.size() || pfad[ordner.size()] == '/');
}

bool unter_unvollstaendigem(std::string_view pfad, const std::vector<std::string>& unvollstaendig) {
  for (const auto& o : unvollstaendig)
    if (liegt_in(pfad, o)) return true;
  return false;
}

std::string hex(const plattform::blake3::Pruefsumme& p) { return plattform::blake3::pruefsumme_hex(p); }

}  // namespace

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
                                           const std::string& eigene_id) {
  Fd wurzel_fd(oeffnen_bei(AT_FDCWD, wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!wurzel_fd) return std::nullopt;

  ScanErgebnis ergebnis;
  const std::int64_t jetzt = jetzt_ms();
  std::vector<Gefunden> dateien;
  // Folders whose listing was incomplete: nothing at or below them is deleted.
  std::vector<std::string> unvollstaendig;
  bool wurzel_leer = true;

  std::vector<Stapelplatz> stapel;
  stapel.push_back({});
  while (!stapel.empty()) {
    Stapelplatz platz = std::move(stapel.back());
    stapel.pop_back();
    const bool ist_wurzel = platz.teile.empty();
    Fd ordner = ordner_oeffnen(wurzel_fd.get(), platz.teile);
    DIR* liste = ordner ? ::fdopendir(ordner.get()) : nullptr;
    if (!liste) {
      if (ist_wurzel) return std::nullopt;  // a root that cannot be listed is missing
      unvollstaendig.push_back(platz.pfad);
      continue;
    }
    const int ordner_fd = ordner.loslassen();  // now owned by `liste`
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(liste);
      if (!e) {
        if (errno != 0) {
          if (ist_wurzel) {
            ::closedir(liste);
            return std::nullopt;
          }
          unvollstaendig.push_back(platz.pfad);
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (ist_wurzel) wurzel_leer = false;
      std::string pfad = ist_wurzel ? std::string(name) : platz.pfad + "/" + std::string(name);
      auto auslassen = [&] {
        ++ergebnis.ausgelassen;
        if (ergebnis.ausgelassen_beispiele.size() < AUSGELASSEN_BEISPIELE)
          ergebnis.ausgelassen_beispiele.push_back(plattform::utf8::ersetzen(pfad));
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
        unvollstaendig.push_back(std::move(pfad));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Stapelplatz unter{platz.teile, std::move(pfad)};
        unter.teile.emplace_back(name);
        stapel.push_back(std::move(unter));
      } else if (S_ISREG(st.st_mode)) {
        dateien.push_back({std::move(pfad), static_cast<std::uint64_t>(st.st_size), zeit_ms(st.st_mtim)});
      } else if (S_ISLNK(st.st_mode)) {
        auslassen();
      }
      // Links, FIFOs, sockets and devices are not part of the folder.
    }
    ::closedir(liste);
  }

  if (wurzel_leer) {
    for (const auto& [p, eintrag] : manifest)
      if (eintrag.hash) return std::nullopt;
  }

  std::set<std::string_view> gesehen;
  for (const auto& datei : dateien) {
    gesehen.insert(datei.pfad);
    auto alt = manifest.find(datei.pfad);
    const bool lebt = alt != manifest.end() && alt->second.hash.has_value();
    if (lebt && alt->second.groesse == datei.groesse && alt->second.geaendert == datei.geaendert) continue;
    if (static_cast<std::uint64_t>(jetzt - datei.geaendert) < static_cast<std::uint64_t>(FRISCH_MS)) {
      ergebnis.zu_frisch.push_back(datei.pfad);
      continue;
    }
    auto summe = datei_hash_berechnen(wurzel / datei.pfad);
    if (!summe) {
      ergebnis.gesperrt.push_back(datei.pfad);
      continue;
    }
    std::string hash = hex(*summe);
    if (lebt && *alt->second.hash == hash) {
      alt->second.groesse = datei.groesse;
      alt->second.geaendert = datei.geaendert;
      continue;
    }
    proto::Versionsvektor version = alt != manifest.end() ? alt->second.version : proto::Versionsvektor{};
    version_erhoehen(version, eigene_id);
    (lebt ? ergebnis.geaendert : ergebnis.neu).push_back(datei.pfad);
    manifest.insert_or_assign(datei.pfad, proto::Eintrag{datei.pfad, datei.groesse, datei.geaendert, std::move(hash),
                                                         std::move(version), eigene_id});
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
