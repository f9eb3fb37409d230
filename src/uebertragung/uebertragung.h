#pragma once
// A file body on one peer stream: the answer to a file request.
//
//   datei {groesse, ab} frame, the raw bytes ab..groesse, the 32-byte BLAKE3
//   digest of the whole file (bytes 0..groesse, also on a resume).
//
//   datei_senden     the serving half: frame, bytes, digest
//   datei_empfangen  the requesting half: writes a partial file, checks the
//                    digest; on success the partial file holds the whole file,
//                    flushed and closed (moving it into place is the caller's)
//   anfang_hashen    hashes the first n bytes of a file (the part not resent)
//
// One buffer of STUECKGROESSE bytes per transfer; file work runs on the
// blocking pool. The progress callback gets each piece's length once the
// piece has been written (to the stream, or to the partial file).
//
// Errors: own texts ("Datei wurde beim Senden kürzer", "Unerwartete Antwort",
// …), `proto::Fehlt` for a refused request, `Kaputt` for a digest mismatch
// (the partial file is then deleted), else the I/O error with its kind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "plattform/blake3/hasher.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/strom.h"
#include "uebertragung/datei.h"

namespace fennik::uebertragung {

inline constexpr std::size_t STUECKGROESSE = 262144;

// The bytes of a received file do not match its digest.
struct Kaputt {
  // "Prüfsumme passt nicht"
  std::string text() const;
  // "Kaputt"
  std::string debug() const;
  Fehler fehler() const;
  bool operator==(const Kaputt&) const = default;
};

// Called with the length of each piece; runs on the transfer's task, keep it cheap.
using Stueckmelder = std::function<void(std::uint64_t)>;

// Blocking: reads exactly n bytes from the file's position into the hasher,
// through `puffer` (at least STUECKGROESSE bytes). A file that ends first
// gives "Datei kürzer als erwartet".
Ergebnis<> anfang_hashen(Datei& datei, plattform::blake3::Hasher& hasher, std::span<std::uint8_t> puffer,
                         std::uint64_t n);

// `datei` open for reading at its first byte; `ab` the requester's resume
// point (beyond the file's length the whole file is sent). The length is
// taken once before the frame: a file that grows meanwhile is sent up to
// that length, one that shrinks ends with "Datei wurde beim Senden kürzer"
// and no digest. The send half is not finished.
asio::awaitable<Ergebnis<>> datei_senden(plattform::quic::SendeHaelfte& senden, Datei& datei, std::uint64_t ab,
                                         Stueckmelder fortschritt);

// After the caller's request on the same stream: reads the answer and writes
// the partial file `ordner`/`teil`. `teil` is relative and is walked below
// `ordner` without following any symbolic link, missing folders are made on
// the way, so nothing is ever written outside `ordner` (a link found on the
// way fails with IoArt::KeinZugriff). The first `ab` bytes already in the
// partial file are the resume point; anything beyond `ab` is cut off.
// What the requester expects may be given: an answer announcing another
// size is refused ("Unerwartete Größe") before any byte is written, and on
// success the digest is handed back.
struct Erwartung {
  std::optional<std::uint64_t> groesse;
  plattform::blake3::Pruefsumme* summe = nullptr;
};
asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                            Stueckmelder fortschritt, Erwartung erwartung = {});

// The same with the partial file's full path; its parent is the folder, made
// with every missing folder above it. Only the file itself is opened without
// following a link.
asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& teil, Stueckmelder fortschritt);

}  // namespace fennik::uebertragung
