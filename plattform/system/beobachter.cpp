#include "plattform/system/beobachter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fennik::plattform::system {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t MASKE = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// A moved-in tree can hold millions of files; hand them over in parts rather
// than holding every path at once.
constexpr std::size_t HOECHSTENS_JE_AUFRUF = 4096;

// The folder is gone or is no folder any more; nothing to watch, nothing to report.
bool verschwunden(int fehlernummer) {
  return fehlernummer == ENOENT || fehlernummer == ENOTDIR || fehlernummer == ELOOP;
}

}  // namespace

struct Beobachter::Innen {
  fs::path wurzel;
  Aenderungsbehandler behandler;
  int inotify = -1;
  int wecker = -1;  // eventfd: the owner asks the thread to stop
  std::atomic<bool> halt{false};
  std::atomic<std::size_t> anzahl{0};
  std::thread faden;

  // From here on only the watcher's thread touches anything (starten fills it
  // before the thread exists).  Folders are kept by their path below the root,
  // "/" separated, "" for the root; an ordered map keeps a subtree together.
  std::unordered_map<int, std::string> nach_wd;
  std::map<std::string, int> nach_pfad;
  int wurzel_wd = -1;
  bool beendet = false;
  bool unbeobachtet_gemeldet = false;
  std::vector<Fehler> fehler_offen;
  std::vector<fs::path> pfade;
  std::unordered_set<std::string> gesehen;

  Innen() = default;
  Innen(const Innen&) = delete;
  Innen& operator=(const Innen&) = delete;
  ~Innen() {
    if (inotify >= 0) ::close(inotify);
    if (wecker >= 0) ::close(wecker);
  }

  fs::path voll(const std::string& rel) const { return rel.empty() ? wurzel : wurzel / rel; }
  static std::string darunter(const std::string& rel, std::string_view name) {
    return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
  }

  void zaehlen() { anzahl.store(nach_wd.size(), std::memory_order_relaxed); }

  void vergessen(int wd) {
    auto it = nach_wd.find(wd);
    if (it == nach_wd.end()) return;
    nach_pfad.erase(it->second);
    nach_wd.erase(it);
  }

  // The watch descriptor, or minus the errno.  The root may be a link to a
  // folder; below it links are not followed, so nothing outside is watched.
  int beobachten(const std::string& rel) {
    const std::uint32_t maske = rel.empty() ? MASKE : (MASKE | IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(inotify, voll(rel).c_str(), maske);
    if (wd < 0) return -errno;
    // inotify hands back the same descriptor for a folder it already watches,
    // which may since have moved; and a path may now name another folder.
    if (auto alt = nach_wd.find(wd); alt != nach_wd.end() && alt->second != rel) nach_pfad.erase(alt->second);
    if (auto alt = nach_pfad.find(rel); alt != nach_pfad.end() && alt->second != wd) {
      ::inotify_rm_watch(inotify, alt->second);
      nach_wd.erase(alt->second);
    }
    nach_wd[wd] = rel;
    nach_pfad[rel] = wd;
    if (rel.empty()) wurzel_wd = wd;
    zaehlen();
    return wd;
  }

  void unbeobachtbar(int fehlernummer, const std::string& rel) {
    if (verschwunden(fehlernummer) || unbeobachtet_gemeldet) return;
    unbeobachtet_gemeldet = true;
    fehler_offen.push_back(
        Fehler::text("Ordner nicht vollständig beobachtet", Fehler::aus_errno(fehlernummer, voll(rel).string())));
  }

  void sammeln(fs::path pfad) {
    if (!gesehen.insert(pfad.native()).second) return;
    pfade.push_back(std::move(pfad));
    if (pfade.size() >= HOECHSTENS_JE_AUFRUF) abgeben();
  }

  void abgeben() {
    if (pfade.empty()) return;
    Aenderung aenderung{std::move(pfade)};
    pfade.clear();
    gesehen.clear();
    if (!halt.load()) behandler(std::move(aenderung));
  }

  void fehler_abgeben() {
    std::vector<Fehler> offen = std::move(fehler_offen);
    fehler_offen.clear();
    for (Fehler& f : offen) {
      if (!halt.load()) behandler(std::move(f));
    }
  }

  // Watches `anfang` and every folder below it.  Each watch is added before
  // its folder is listed, so an entry made in between shows up in the listing,
  // as an event, or both.  With `melden` every entry found is reported (a new
  // folder: what was put into it before we could watch it).  `erreicht`
  // collects the descriptors of every folder reached.
  void baum_aufnehmen(const std::string& anfang, bool melden, std::unordered_set<int>* erreicht = nullptr) {
    std::vector<std::string> offen{anfang};
    while (!offen.empty() && !halt.load()) {
      const std::string rel = std::move(offen.back());
      offen.pop_back();
      const int wd = beobachten(rel);
      if (wd < 0) {
        unbeobachtbar(-wd, rel);
        // Without a watch the folder can still be listed and its entries reported.
        if (!melden) continue;
      } else if (erreicht) {
        erreicht->insert(wd);
      }
      const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
      const int fd = ::open(voll(rel).c_str(), flags);
      if (fd < 0) continue;
      DIR* ordner = ::fdopendir(fd);
      if (!ordner) {
        ::close(fd);
        continue;
      }
      while (const dirent* e = ::readdir(ordner)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string kind = darunter(rel, name);
        if (melden) sammeln(voll(kind));
        bool ist_ordner = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          ist_ordner = ::fstatat(::dirfd(ordner), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (ist_ordner) offen.push_back(kind);
      }
      ::closedir(ordner);
    }
  }

  // A folder moved away: its watches and those below it would report under
  // the old path.  If it moved within the tree its arrival adds them anew.
  void teilbaum_vergessen(const std::string& rel) {
    std::vector<int> weg;
    if (auto it = nach_pfad.find(rel); it != nach_pfad.end()) weg.push_back(it->second);
    const std::string praefix = rel + "/";
    for (auto it = nach_pfad.lower_bound(praefix);
         it != nach_pfad.end() && it->first.compare(0, praefix.size(), praefix) == 0; ++it) {
      weg.push_back(it->second);
    }
    for (int wd : weg) {
      ::inotify_rm_watch(inotify, wd);
      vergessen(wd);
    }
    zaehlen();
  }

  // The watch is over: said once, and no further events are read.
  void beenden(Fehler ursache) {
    if (beendet) return;
    beendet = true;
    fehler_offen.push_back(Fehler::text("Ordner nicht mehr beobachtet", std::move(ursache)));
  }

  void wurzel_weg() {
    if (beendet) return;
    for (const auto& [wd, rel] : nach_wd) ::inotify_rm_watch(inotify, wd);
    nach_wd.clear();
    nach_pfad.clear();
    zaehlen();
    beenden(Fehler::aus_errno(ENOENT, wurzel.string()));
  }

  // Events were lost: anything may have changed, and folders may have come or
  // gone unseen.  Watch every folder there is and drop the watches of the rest.
  void nach_ueberlauf() {
    sammeln(wurzel);
    const int wd = beobachten("");
    if (wd < 0) {
      wurzel_weg();
      return;
    }
    std::unordered_set<int> erreicht;
    baum_aufnehmen("", false, &erreicht);
    std::vector<int> weg;
    for (const auto& [w, rel] : nach_wd) {
      if (!erreicht.contains(w)) weg.push_back(w);
    }
    for (int w : weg) {
      ::inotify_rm_watch(inotify, w);
      vergessen(w);
    }
    zaehlen();
  }

  void ereignis(const inotify_event& e, bool& ueberlauf) {
    if (e.mask & IN_Q_OVERFLOW) {
      ueberlauf = true;
      return;
    }
    auto it = nach_wd.find(e.wd);
    if (it == nach_wd.end()) return;  // a watch we already dropped
    const std::string rel = it->second;
    const bool wurzel_selbst = e.wd == wurzel_wd;
    if (e.mask & IN_IGNORED) {
      vergessen(e.wd);
      zaehlen();
      if (wurzel_selbst) wurzel_weg();
      return;
    }
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    const std::string betroffen = name.empty() ? rel : darunter(rel, name);
    sammeln(voll(betroffen));

    if (!name.empty() && (e.mask & IN_ISDIR)) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) baum_aufnehmen(betroffen, true);
      if (e.mask & IN_MOVED_FROM) teilbaum_vergessen(betroffen);
    }
    // A moved root would go on reporting under a path that no longer names it.
    if (wurzel_selbst && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) wurzel_weg();
  }

  // Reads what the kernel has queued, as many events as fit in one read.
  void lesen() {
    alignas(inotify_event) char puffer[64 * 1024];
    const ssize_t n = ::read(inotify, puffer, sizeof puffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      beenden(Fehler::aus_errno(errno, wurzel.string()));
      return;
    }
    bool ueberlauf = false;
    // The kernel pads each name so that the next event starts aligned.
    for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(puffer + pos);
      if (!beendet) ereignis(*e, ueberlauf);
      pos += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (ueberlauf && !beendet) nach_ueberlauf();
  }

  void laufen() {
    fehler_abgeben();  // from the walk in starten
    pollfd fds[2] = {{wecker, POLLIN, 0}, {inotify, POLLIN, 0}};
    while (!halt.load()) {
      const int n = ::poll(fds, beendet ? 1 : 2, -1);
      if (n < 0) {
        const int fehlernummer = errno;
        if (fehlernummer == EINTR) continue;
        abgeben();
        beenden(Fehler::aus_errno(fehlernummer, wurzel.string()));
        fehler_abgeben();
        return;
      }
      if (fds[0].revents != 0 || halt.load()) return;
      if (!beendet && (fds[1].revents & (POLLERR | POLLNVAL))) {
        beenden(Fehler::io(IoArt::Sonst, wurzel.string()));
      } else if (!beendet && (fds[1].revents & POLLIN)) {
        lesen();
      }
      abgeben();
      fehler_abgeben();
    }
  }
};

Ergebnis<Beobachter> Beobachter::starten(const fs::path& wurzel, Aenderungsbehandler behandler) {
  auto innen = std::make_shared<Innen>();
  innen->wurzel = wurzel;
  innen->behandler = std::move(behandler);
  innen->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (innen->inotify < 0) return Fehler::aus_errno(errno, "inotify");
  innen->wecker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (innen->wecker < 0) return Fehler::aus_errno(errno, "eventfd");

  const int wd = innen->beobachten("");
  if (wd < 0) return Fehler::aus_errno(-wd, wurzel.string());
  innen->baum_aufnehmen("", false);

  try {
    innen->faden = std::thread([innen] { innen->laufen(); });
  } catch (const std::system_error& e) {
    return Fehler::aus_errno(e.code().value(), "Beobachter");
  }
  return Beobachter(std::move(innen));
}

Beobachter& Beobachter::operator=(Beobachter&& anderer) noexcept {
  if (this != &anderer) {
    anhalten();
    innen_ = std::move(anderer.innen_);
  }
  return *this;
}

Beobachter::~Beobachter() { anhalten(); }

void Beobachter::anhalten() noexcept {
  if (!innen_) return;
  innen_->halt.store(true);
  const std::uint64_t eins = 1;
  [[maybe_unused]] ssize_t n = ::write(innen_->wecker, &eins, sizeof eins);
  if (innen_->faden.joinable()) {
    if (innen_->faden.get_id() == std::this_thread::get_id()) {
      innen_->faden.detach();  // our own handler: the thread ends after it returns
    } else {
      innen_->faden.join();
    }
  }
  innen_.reset();
}

std::size_t Beobachter::ordner_anzahl() const {
  return innen_ ? innen_->anzahl.load(std::memory_order_relaxed) : 0;
}

}  // namespace fennik::plattform::system
