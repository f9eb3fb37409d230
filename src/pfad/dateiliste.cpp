#include "pfad/dateiliste.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pfad/namen.h"
#include "pfad/zeichen.h"
#include "plattform/text/utf8.h"

namespace fennik::pfad {
namespace {

constexpr std::string_view teil_endung = ".fennik-teil";

// The last name of a chosen path; "Laufwerk" for one without (a root).
std::string oberster_name(const std::filesystem::path& pfad) {
  std::string letzter;
  for (const auto& teil : pfad.relative_path()) {
    const auto& t = teil.native();
    if (t.empty() || t == ".") continue;  // trailing "/" or "/." names nothing new
    letzter = t;
  }
  if (letzter.empty() || letzter == "..") return "Laufwerk";
  return plattform::utf8::ersetzen(letzter);
}

// Hands out top names that differ from all earlier ones without regard to case.
class Oberste {
 public:
  std::string vergeben(const std::string& name) {
    if (frei_nehmen(name)) return name;
    const auto [stamm, endung] = name_zerlegen(name);
    // Every number below the one stored for this name (case ignored) was
    // taken when it was tried and still is: many items of one name cost one
    // try each, not one per earlier item.
    auto& n = naechste_.try_emplace(zeichen::klein(name), 2).first->second;
    for (;; ++n) {
      std::string kandidat(stamm);
      kandidat += " (" + std::to_string(n) + ")";
      kandidat += endung;
      if (frei_nehmen(kandidat)) return kandidat;
    }
  }

 private:
  bool frei_nehmen(const std::string& kandidat) { return klein_.insert(zeichen::klein(kandidat)).second; }

  std::unordered_set<std::string> klein_;
  std::unordered_map<std::string, std::uint64_t> naechste_;
};

bool ist_teildatei(std::string_view name) {
  return name.size() >= teil_endung.size() && name.ends_with(teil_endung);
}

// Only folders and regular files are offered; links are never followed, and
// pipes, sockets and devices are no files one can send.
enum class Art { Ordner, Datei, Auslassen };

Art art_von(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Art::Ordner;
  if (S_ISREG(st.st_mode)) return Art::Datei;
  return Art::Auslassen;
}

struct Eintrag {
  std::string anzeige;  // the name as valid UTF-8
  std::string roh;      // the name as the file system has it
  Art art;
  std::uint64_t groesse;
  std::uint64_t geraet;
  std::uint64_t inode;
};

// The folder a chosen item is served beneath, and its path there: the
// folder that holds it and its name.
std::pair<std::filesystem::path, std::filesystem::path> wahl_teilen(const std::filesystem::path& pfad) {
  std::string text = pfad.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path p(text);
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {p, {}};
  const std::filesystem::path oben = p.parent_path();
  return {oben.empty() ? std::filesystem::path(".") : oben, name};
}

struct VerzeichnisSchliessen {
  void operator()(DIR* d) const { ::closedir(d); }
};

Ergebnis<std::vector<Eintrag>> ordner_lesen(const std::filesystem::path& ordner) {
  const int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fehler::aus_errno(errno, ordner.string());
  std::unique_ptr<DIR, VerzeichnisSchliessen> verzeichnis(::fdopendir(fd));
  if (!verzeichnis) {
    const int e = errno;
    ::close(fd);
    return Fehler::aus_errno(e, ordner.string());
  }

  std::vector<Eintrag> eintraege;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(verzeichnis.get());
    if (!e) {
      // A listing that breaks off would silently offer part of the folder.
      if (errno != 0) return Fehler::aus_errno(errno, ordner.string());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(verzeichnis.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    eintraege.push_back({plattform::utf8::ersetzen(name), std::string(name), art_von(st),
                         static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino)});
  }
  // Byte order of the shown names; the raw name only settles names that the
  // replacement made equal.
  std::sort(eintraege.begin(), eintraege.end(), [](const Eintrag& a, const Eintrag& b) {
    return std::tie(a.anzeige, a.roh) < std::tie(b.anzeige, b.roh);
  });
  return eintraege;
}

Ergebnis<> ordner_durchgehen(const std::filesystem::path& ordner, const std::string& oberster,
                             std::vector<Angebotsdatei>& liste) {
  struct Offen {
    std::filesystem::path lokal;
    std::string praefix;
    std::filesystem::path unter;
  };
  const auto [wurzel, unter] = wahl_teilen(ordner);
  std::vector<Offen> stapel;
  stapel.push_back({ordner, oberster, unter});
  while (!stapel.empty()) {
    auto [lokal, praefix, unten] = std::move(stapel.back());
    stapel.pop_back();
    auto eintraege = ordner_lesen(lokal);
    if (!eintraege) return std::move(eintraege).fehler();
    for (auto& e : *eintraege) {
      if (e.art == Art::Auslassen || ist_teildatei(e.anzeige)) continue;
      std::string relativ = praefix + "/" + e.anzeige;
      std::filesystem::path weiter = unten.empty() ? std::filesystem::path(e.roh) : unten / e.roh;
      if (e.art == Art::Ordner)
        stapel.push_back({lokal / e.roh, std::move(relativ), std::move(weiter)});
      else
        liste.push_back({std::move(relativ), e.groesse, lokal / e.roh, wurzel, std::move(weiter), e.geraet, e.inode});
    }
  }
  return {};
}

}  // namespace

Ergebnis<std::vector<Angebotsdatei>> dateiliste_bauen(const std::vector<std::filesystem::path>& gewaehlt) {
  std::vector<Angebotsdatei> liste;
  Oberste oberste;
  for (const auto& pfad : gewaehlt) {
    struct stat st;
    if (::lstat(pfad.c_str(), &st) != 0) return Fehler::aus_errno(errno, pfad.string());
    // Reserved also for an item that is left out, so later names keep their number.
    const std::string name = oberste.vergeben(oberster_name(pfad));
    switch (art_von(st)) {
      case Art::Auslassen:
        break;
      case Art::Ordner:
        if (auto r = ordner_durchgehen(pfad, name, liste); !r) return std::move(r).fehler();
        break;
      case Art::Datei: {
        auto [wurzel, unter] = wahl_teilen(pfad);
        liste.push_back({name, static_cast<std::uint64_t>(st.st_size), pfad, std::move(wurzel), std::move(unter),
                         static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        break;
      }
    }
  }
  return liste;
}

}  // namespace fennik::pfad
