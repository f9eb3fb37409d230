/*
 * Builds and cleans file names as text; the one look at the disk is the status query in
 * frei_pruefen. Numbered names and conflict names both split the name into stem and extension,
 * then go through mit_zusatz, which keeps the result within the byte limit. Device names and shown
 * names share zeichen_behalten, which differs between them only in whether characters forbidden in
 * file names are dropped too.
 */
#include "pfad/namen.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "pfad/zeichen.h"

namespace fennik::pfad {
namespace {

constexpr std::size_t name_max_zeichen = 40;

// Keeps characters until 40 are kept, then trims White_Space at both ends.
// Invalid bytes are dropped like control characters.
std::string zeichen_behalten(std::string_view name, bool fuer_dateinamen) {
  std::vector<char32_t> behalten;
  std::size_t pos = 0;
  // The limit applies before trimming: three leading spaces and 50 letters keep 40 characters, of
  // which 37 letters remain.
  while (pos < name.size() && behalten.size() < name_max_zeichen) {
    auto z = zeichen::lesen(name, pos);
    if (!z || zeichen::ist_steuerzeichen(*z)) continue;
    if (fuer_dateinamen && zeichen::ist_namensverbot(*z)) continue;
    behalten.push_back(*z);
  }
  std::size_t anfang = 0;
  std::size_t ende = behalten.size();
  while (anfang < ende && zeichen::ist_leerraum(behalten[anfang])) ++anfang;
  while (ende > anfang && zeichen::ist_leerraum(behalten[ende - 1])) --ende;

  std::string ergebnis;
  for (std::size_t i = anfang; i < ende; ++i) zeichen::schreiben(behalten[i], ergebnis);
  return ergebnis;
}

// Appends instead of operator/, which would drop the folder for a rooted name.
std::filesystem::path verbinden(const std::filesystem::path& ordner, std::string_view name) {
  if (ordner.empty()) return std::filesystem::path(std::string(name));
  // The empty component adds the trailing separator. Folder "a" and name "/b" become "a//b", where
  // operator/ would give just "/b"; schluessel skips the empty piece, so it still matches "a/b".
  std::filesystem::path p = ordner / "";
  p += std::string(name);
  return p;
}

}  // namespace

NamenTeile name_zerlegen(std::string_view name) {
  const auto punkt = name.rfind('.');
  if (punkt == std::string_view::npos || punkt == 0) return {name, {}};
  return {name.substr(0, punkt), name.substr(punkt)};
}

VergebenePfade::Schluessel VergebenePfade::schluessel(const std::filesystem::path& pfad) {
  const std::string& text = pfad.native();
  Schluessel teile;
  // A rooted path must not match the same components taken relatively.
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) teile.emplace_back("/");
  std::size_t anfang = 0;
  // Runs of separators yield no empty parts, so "a//b\c" becomes a, b, c. Once the last piece is
  // taken, anfang is size + 1 and the loop ends. "." and ".." are not resolved: "./a" and "a" are
  // different keys.
  while (anfang <= text.size()) {
    auto ende = text.find_first_of("/\\", anfang);
    if (ende == std::string::npos) ende = text.size();
    if (ende > anfang) teile.emplace_back(text.substr(anfang, ende - anfang));
    anfang = ende + 1;
  }
  return teile;
}

void VergebenePfade::hinzufuegen(const std::filesystem::path& pfad) { pfade_.insert(schluessel(pfad)); }

bool VergebenePfade::frei_pruefen(const std::filesystem::path& pfad) const {
  std::error_code fehler;
  const auto status = std::filesystem::symlink_status(pfad, fehler);
  if (!fehler && status.type() != std::filesystem::file_type::not_found &&
      status.type() != std::filesystem::file_type::none) {
    return false;
  }
  return !pfade_.contains(schluessel(pfad));
}

std::string_view utf8_kuerzen(std::string_view text, std::size_t hoechstens) {
  if (text.size() <= hoechstens) return text;
  std::size_t n = hoechstens;
  // Back over continuation bytes to the start of the character that is cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

namespace {

// "stem" + zusatz + ".ext" within one folder entry: the stem is cut first,
// the extension only when it alone leaves no room, never inside a UTF-8
// character.
std::string mit_zusatz(std::string_view stamm, std::string_view zusatz, std::string_view endung) {
  // The min keeps the subtraction from wrapping when zusatz alone exceeds the limit. Example: a
  // 300-byte ASCII stem with " (2)" and ".jpg" leaves 251 bytes, of which the stem gets 247.
  const std::size_t platz = NAME_MAX_BYTES - std::min(zusatz.size(), NAME_MAX_BYTES);
  if (stamm.size() + endung.size() > platz) {
    endung = utf8_kuerzen(endung, platz);
    stamm = utf8_kuerzen(stamm, platz - endung.size());
  }
  std::string name(stamm);
  name += zusatz;
  name += endung;
  return name;
}

}  // namespace

std::filesystem::path freien_pfad_finden(const std::filesystem::path& ordner, std::string_view name,
                                         const VergebenePfade& vergeben) {
  auto kandidat = verbinden(ordner, name);
  if (vergeben.frei_pruefen(kandidat)) return kandidat;

  const auto [stamm, endung] = name_zerlegen(name);
  // The number is in the part that mit_zusatz never cuts, so each n gives a new name even when the
  // stem is shortened.
  for (std::uint64_t n = 2;; ++n) {
    kandidat = verbinden(ordner, mit_zusatz(stamm, " (" + std::to_string(n) + ")", endung));
    if (vergeben.frei_pruefen(kandidat)) return kandidat;
  }
}

std::string konfliktname_bilden(std::string_view pfad, std::string_view geraet, std::string_view datum) {
  const auto schnitt = pfad.rfind('/');
  // The "/" stays with the folder part, so "a/b.jpg" splits into "a/" and "b.jpg" and the byte
  // limit applies to the last component alone.
  const auto ordnerteil = schnitt == std::string_view::npos ? std::string_view{} : pfad.substr(0, schnitt + 1);
  const auto name = schnitt == std::string_view::npos ? pfad : pfad.substr(schnitt + 1);
  const auto [stamm, endung] = name_zerlegen(name);

  std::string zusatz = " (Konflikt \u2013 ";
  zusatz += zeichen_behalten(geraet, true);
  zusatz += ", ";
  // Inserted as given, unlike the device name: the caller must pass a date that fits in a file
  // name.
  zusatz += datum;
  zusatz += ")";
  return std::string(ordnerteil) + mit_zusatz(stamm, zusatz, endung);
}

std::string name_bereinigen(std::string_view name) {
  auto ergebnis = zeichen_behalten(name, false);
  if (ergebnis.empty()) return "?";
  return ergebnis;
}

}  // namespace fennik::pfad

namespace fennik::pfad {

bool utf8_gueltig(std::string_view text) { return plattform::utf8::gueltig(text); }

std::string_view leerraum_abschneiden(std::string_view text) {
  // anfang equal to the text size means no non-space has been seen yet. ende moves past each
  // non-space, so inner spaces stay: "  a b " ends with anfang 2 and ende 5, giving "a b".
  std::size_t anfang = text.size(), ende = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t vorher = pos;
    auto z = zeichen::lesen(text, pos);
    if (z && zeichen::ist_leerraum(*z)) continue;
    if (anfang == text.size()) anfang = vorher;
    ende = pos;
  }
  // Nothing but spaces, or an empty text: the result is an empty view at the end of the input.
  if (anfang == text.size()) return text.substr(text.size());
  return text.substr(anfang, ende - anfang);
}

}  // namespace fennik::pfad
