#include "plattform/schale/einzelinstanz.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace fennik::plattform::schale {

namespace {

sockaddr_un adresse_von(const std::filesystem::path& datenordner, socklen_t& laenge) {
  std::error_code ec;
  std::filesystem::path absolut = std::filesystem::absolute(datenordner, ec);
  if (ec) absolut = datenordner;
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, absolut.lexically_normal().c_str(), -1);
  const std::string name = std::string("de.qel.fennik/") + std::string(digest, 32);
  g_free(digest);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Abstract namespace: a leading zero byte.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  laenge = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Tells the holder to show its window; true when it took the message.
bool melden(const sockaddr_un& a, socklen_t laenge) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), laenge) == 0;
  // Abstract names are open to every user: only a holder of our own user counts.
  ucred wer{};
  socklen_t n = sizeof wer;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &wer, &n) == 0 && wer.uid == ::getuid();
  ok = ok && ::write(fd, "zeigen\n", 7) == 7;
  if (ok) {
    // Wait until the holder closed its side: it has acted on the message.
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Einzelinstanz> Einzelinstanz::sichern(const std::filesystem::path& datenordner) {
  socklen_t laenge = 0;
  const sockaddr_un a = adresse_von(datenordner, laenge);
  // A holder that is just ending may refuse the message; then try again.
  for (int versuch = 0; versuch < 50; ++versuch) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), laenge) == 0 && ::listen(fd, 8) == 0)
      return std::unique_ptr<Einzelinstanz>(new Einzelinstanz(fd));
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) break;
    if (melden(a, laenge)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // No guard could be had: run unguarded rather than not at all.
  return std::unique_ptr<Einzelinstanz>(new Einzelinstanz(-1));
}

Einzelinstanz::~Einzelinstanz() {
  if (quelle_) g_source_remove(quelle_);
  if (fd_ >= 0) ::close(fd_);
}

void Einzelinstanz::hoeren(std::function<void()> zweitstart) {
  zweitstart_ = std::move(zweitstart);
  if (fd_ < 0 || quelle_) return;
  quelle_ = g_unix_fd_add(
      fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer p) -> gboolean {
        auto* self = static_cast<Einzelinstanz*>(p);
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return G_SOURCE_CONTINUE;
        // The message itself carries nothing: every later start shows the window.
        char puffer[16];
        (void)::read(c, puffer, sizeof puffer);
        if (self->zweitstart_) self->zweitstart_();
        ::close(c);
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace fennik::plattform::schale
