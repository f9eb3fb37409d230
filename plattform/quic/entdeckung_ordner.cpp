#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sodium.h>

#include "plattform/quic/entdeckung_intern.h"

namespace fennik::plattform::quic {

using namespace entdeckung_intern;

namespace {

// Left-over files of ended processes go after this long.
constexpr auto VERWAIST = 2 * EINTRAG_MAX_ALTER;

}  // namespace

namespace entdeckung_intern {

std::optional<std::string> ordner_waehlen() {
  if (const char* w = std::getenv("FENNIK_ADRESSORDNER"); w && *w) return std::string(w);
  if (const char* w = std::getenv("XDG_RUNTIME_DIR"); w && w[0] == '/') return std::string(w) + "/fennik-adressen";
  return "/tmp/fennik-adressen-" + std::to_string(geteuid());
}

// The folder must be ours alone: a folder someone else made (or a link to
// one) in a shared place like /tmp could hide or replace our records.
bool ordner_pruefen(const std::string& ordner, bool anlegen) {
  if (anlegen && ::mkdir(ordner.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(ordner.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

std::string datei_in(const std::string& ordner, const Schluessel& id) {
  return ordner + "/" + schluessel_hex(id);
}

// The whole file, if it is a plain file no larger than a record (with one
// byte more, so that an overlong one shows).
std::optional<std::vector<std::uint8_t>> klein_lesen(const std::string& pfad) {
  int fd = ::open(pfad.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> inhalt;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> b(MAX_EINTRAG_BYTES + 1);
    std::size_t n = 0;
    for (;;) {
      ssize_t r = ::read(fd, b.data() + n, b.size() - n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      n += static_cast<std::size_t>(r);
      if (r == 0 || n == b.size()) {
        b.resize(n);
        inhalt = std::move(b);
        break;
      }
    }
  }
  ::close(fd);
  return inhalt;
}

// Written beside the target under a name of its own, then renamed over it, so
// a reader sees the old record or the new one, never part of one; two writers
// of the same key do not share a temporary file.
bool datei_schreiben(const std::string& ziel, const std::vector<std::uint8_t>& inhalt) {
  std::uint8_t zufall[8];
  randombytes_buf(zufall, sizeof zufall);
  std::string temp = ziel + ".";
  for (auto z : zufall) temp += "0123456789abcdef"[z >> 4], temp += "0123456789abcdef"[z & 15];
  temp += ".neu";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (n < inhalt.size()) {
    ssize_t r = ::write(fd, inhalt.data() + n, inhalt.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  bool gut = ::close(fd) == 0 && n == inhalt.size() && ::rename(temp.c_str(), ziel.c_str()) == 0;
  if (!gut) ::unlink(temp.c_str());
  return gut;
}

// Removes records and temporary files that nobody has renewed for a long
// time: ended processes that could not withdraw theirs. Other files stay.
void ordner_aufraeumen(const std::string& ordner) {
  DIR* d = ::opendir(ordner.c_str());
  if (!d) return;
  const auto grenze = std::chrono::system_clock::now() - VERWAIST;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 64 || !std::all_of(name.begin(), name.begin() + 64, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto geaendert = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (geaendert < grenze) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace entdeckung_intern

std::optional<Adresseintrag> Entdeckung::Kern::ordner_lesen(const Schluessel& id) {
  if (!ordner || !ordner_pruefen(*ordner, false)) return std::nullopt;
  auto inhalt = klein_lesen(datei_in(*ordner, id));
  if (!inhalt) return std::nullopt;
  auto e = adresseintrag_lesen(*inhalt);
  // A file under one key's name may hold another's record: not this key's address.
  if (!e || e->id != id || !adresseintrag_frisch(*e, jetzt_ms())) return std::nullopt;
  return std::move(*e);
}

}  // namespace fennik::plattform::quic
