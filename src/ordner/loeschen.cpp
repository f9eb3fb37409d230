/*
 * Translates between manifest paths and local ones, and clears away files that the partner
 * deleted. A file is checked beneath the root and then handed to the desktop trash; the folders
 * emptied by that are removed separately.
 */
#include "ordner/loeschen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/pool.h"

namespace fennik::ordner {

std::optional<std::filesystem::path> relpfad_bilden(std::string_view pfad) {
  if (pfad.find('\\') != std::string_view::npos) return std::nullopt;
  return pfad::pfad_pruefen(pfad);
}

std::string pfadtext_bilden(const std::filesystem::path& rel) {
  std::string text;
  for (const auto& teil : rel) {
    // Dots and the empty part after a trailing slash are dropped: "a/./b/" gives "a/b".
    if (teil.empty() || teil == ".") continue;
    if (!text.empty()) text += '/';
    const std::string s = teil.string();
    if (pfad::utf8_gueltig(s)) {
      text += s;
    } else {
      // Invalid bytes become U+FFFD each.
      for (unsigned char c : s) text += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
    }
  }
  return text;
}

Ergebnis<> datei_loeschen(const Wurzel& wurzel, const std::filesystem::path& rel) {
  const auto teilung = teilen(rel);
  // The file must be reached below the root without a link, and be a file.
  auto ordner = wurzel.oeffnen(teilung.ordner, O_PATH | O_DIRECTORY);
  if (!ordner) return Fehler::text("Papierkorb", std::move(ordner).fehler());
  struct stat st {};
  if (::fstatat(ordner->fd(), teilung.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fehler::text("Papierkorb", Fehler::aus_errno(errno, rel.string()));
  // The lookup does not follow links, so a link fails this test as a folder does.
  if (!S_ISREG(st.st_mode)) return Fehler::text("Papierkorb", Fehler::io(IoArt::KeinZugriff, "keine Datei"));

  const std::filesystem::path voll = wurzel.pfad() / rel;
  GFile* datei = g_file_new_for_path(voll.c_str());
  GError* fehler = nullptr;
  const gboolean ok = g_file_trash(datei, nullptr, &fehler);
  g_object_unref(datei);
  if (!ok) {
    // The message is copied before the GError that owns it is freed.
    std::string text = fehler ? fehler->message : "unbekannt";
    if (fehler) g_error_free(fehler);
    return Fehler::text("Papierkorb", Fehler::io(IoArt::Sonst, text));
  }
  return {};
}

// Root and path are taken by value because the pool job refers to them while this coroutine is
// suspended.
asio::awaitable<bool> loeschen_starten(Wurzel wurzel, std::filesystem::path rel) {
  auto r = co_await plattform::laufzeit::auf_pool([&] { return datei_loeschen(wurzel, rel); });
  co_return r.ok();
}

void leere_ordner_entfernen(const Wurzel& wurzel, const std::filesystem::path& rel) {
  // For "a/b/c.txt" this tries "a/b" and then "a". AT_REMOVEDIR refuses a folder that still holds
  // something, and the first refusal ends the climb.
  for (auto ordner = rel.parent_path(); !ordner.empty(); ordner = ordner.parent_path()) {
    const auto teilung = teilen(ordner);
    auto oben = wurzel.oeffnen(teilung.ordner, O_PATH | O_DIRECTORY);
    if (!oben || ::unlinkat(oben->fd(), teilung.name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::filesystem::path freien_pfad_holen(const std::filesystem::path& ordner, std::string_view name) {
  // The set of taken paths is empty, so nothing is reserved: the name is free only until someone
  // creates it.
  return pfad::freien_pfad_finden(ordner, name, pfad::VergebenePfade{});
}

}  // namespace fennik::ordner
