#pragma once
// Fetching one file of the partner into the shared folder.  The body goes
// into a partial file in ".fennik-teile" (named after the expected hash, so a
// broken transfer resumes from its length), is checked against the digest on
// the wire and against the hash the partner's manifest announced, gets the
// partner's time, and only then replaces the local file by one rename, and
// only when the local file is still the one the manifest knows.  Content the
// folder already holds under another path is copied instead of transferred.
//
//   datei_holen          in place and recorded, not placed, or a name this
//                        side cannot store
//   unveraendert_pruefen is the file on disk still the one its entry describes?
//   teil_relpfad         ".fennik-teile/<first 40 of the hash>.teil"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "dienst/arbeiter.h"
#include "netz/endpunktbindung.h"
#include "ordner/wurzel.h"
#include "proto/eintrag.h"

namespace fennik::ordner {

inline constexpr std::string_view TEILORDNER = ".fennik-teile";

bool hash_gueltig(std::string_view hash);
std::filesystem::path teil_relpfad(std::string_view hash);

// Something is at `rel` (a file, a folder, a link, a link on the way).
bool eintrag_da(const Wurzel& wurzel, const std::filesystem::path& rel);

bool unveraendert_pruefen(const Wurzel& wurzel, const std::filesystem::path& rel,
                          const std::optional<proto::Eintrag>& eintrag);

// Blocking: copies `quelle` to the partial file and checks its digest.
bool datei_kopieren(const Wurzel& wurzel, const std::filesystem::path& quelle, const std::filesystem::path& teil,
                    std::string_view hash);

// How a fetch ended without an error.  NameNichtSpeicherbar: the file system
// here refuses the name (too long, or characters it cannot hold); that does
// not pass by itself, unlike a target that another program holds open.
enum class Geholt : std::uint8_t { Platziert, NichtPlatziert, NameNichtSpeicherbar };

// The file system refuses the name itself.
bool name_nicht_speicherbar(int fehlercode);

// `uebertragen`, when given, is called once the body is here (transferred or
// copied) and only the flush, the checks and the rename are left; not at all
// when the fetch ends before.
asio::awaitable<Ergebnis<Geholt>> datei_holen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter, proto::Eintrag partner,
                                            std::optional<proto::Eintrag> lokal, netz::Verbindung verbindung,
                                            std::function<void()> uebertragen = {});

}  // namespace fennik::ordner
