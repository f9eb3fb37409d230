#pragma once
// Paths of a shared folder and the deletion of a file the partner deleted.
//
//   relpfad_bilden        a partner's "/"-separated path → local relative
//                         path, none when refused ("\" included: the scan
//                         never sends one, so "a\b" cannot alias "a/b")
//   pfadtext_bilden       a local relative path → manifest path text
//   datei_loeschen        moves one file to the desktop trash; when no trash
//                         takes it, it fails: it never falls back to unlinking
//   loeschen_starten      the same on the blocking pool: true when trashed
//   leere_ordner_entfernen  removes the folders the deletion left empty, up
//                         to (never including) the root
//   freien_pfad_holen     a name free on disk now, numbered from (2) when taken

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ordner/wurzel.h"
#include "plattform/fehler/ergebnis.h"

namespace fennik::ordner {

std::optional<std::filesystem::path> relpfad_bilden(std::string_view pfad);
std::string pfadtext_bilden(const std::filesystem::path& rel);

Ergebnis<> datei_loeschen(const Wurzel& wurzel, const std::filesystem::path& rel);
asio::awaitable<bool> loeschen_starten(Wurzel wurzel, std::filesystem::path rel);
void leere_ordner_entfernen(const Wurzel& wurzel, const std::filesystem::path& rel);

std::filesystem::path freien_pfad_holen(const std::filesystem::path& ordner, std::string_view name);

}  // namespace fennik::ordner
