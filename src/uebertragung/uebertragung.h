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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// A file to serve: `unter` beneath the folder `wurzel`, opened as
// Datei::lesen_oeffnen does (no link, no FIFO, only the listed file).
struct Quelle {
  std::filesystem::path wurzel;
  std::filesystem::path unter;
  std::optional<Kennung> kennung;
};

// The same with the file at `quelle` opened in the first job on the pool and
// closed at the end.  `geoeffnet` says whether the open worked; when it did
// not, nothing was written and the error is the open's.
asio::awaitable<Ergebnis<>> datei_senden(plattform::quic::SendeHaelfte& senden, const Quelle& quelle,
                                         std::uint64_t ab, Stueckmelder fortschritt, bool& geoeffnet);

// A small file read ahead, before anyone asked for it: its bytes and their
// digest, as datei_senden would have read them at that moment.
struct Vorgelesen {
  std::vector<std::uint8_t> koerper;
  plattform::blake3::Pruefsumme summe{};
};

// Blocking: the whole file at `quelle`, opened as datei_senden opens it,
// when it is at most `hoechstens` bytes long. Nothing when it is longer or
// anything fails: its request then reads it itself and meets the failure.
std::optional<Vorgelesen> vorlesen(const Quelle& quelle, std::uint64_t hoechstens) noexcept;

// Answers a request from the first byte with a file read ahead: frame,
// bytes and digest in one write. The send half is not finished.
asio::awaitable<Ergebnis<>> vorgelesen_senden(plattform::quic::SendeHaelfte& senden, const Vorgelesen& datei,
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
// `uebertragen` is called once the stream delivered body and digest, before
// the file work.
asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                            Stueckmelder fortschritt, Erwartung erwartung = {},
                                            std::function<void()> uebertragen = {});

// The same with the partial file's full path; its parent is the folder, made
// with every missing folder above it. Only the file itself is opened without
// following a link.
asio::awaitable<Ergebnis<>> datei_empfangen(plattform::quic::EmpfangsHaelfte& empfangen,
                                            const std::filesystem::path& teil, Stueckmelder fortschritt);

// What a caller adds to a receive. The functions run on the blocking pool
// and may block.
struct Teilpflege {
  // The resume point the request asked for: the partial file's first `ab`
  // bytes are hashed while the answer is on its way.
  std::uint64_t ab = 0;
  // There is no partial file yet: it is made exclusively, so an entry of
  // that name that appeared meanwhile is never written to (IoArt::Vorhanden).
  bool neu = false;
  // The size the caller expects: an answer announcing another is refused
  // ("Unerwartete Größe") before any byte is written.
  std::optional<std::uint64_t> groesse;
  // The most the caller takes (what was offered): an answer announcing more
  // is refused before any byte is read or written, as a file the sender
  // does not have (proto::Fehlt "fehlt"): what it would send is not the file
  // it offered.
  std::optional<std::uint64_t> hoechstens;
  // Right after the partial file was opened for writing.  `bleibt` is false
  // for a small file made, written and put in place within one job: its
  // partial file never outlasts that job.
  std::function<Ergebnis<>(int fd, bool bleibt)> geoeffnet;
  // The whole file is verified and on the disk; it is still open.
  std::function<void(int fd)> vollstaendig;
  // After the close: puts the file in place (`name` in the folder `ordner_fd`).
  std::function<Ergebnis<>(int ordner_fd, const std::string& name)> ablegen;
};

// The file work of a receive that is left once the stream has delivered the
// body and its digest: writing what is still in memory, the digest check,
// the flush, the close and the caller's `ablegen`. Blocking: one job for the
// blocking pool. A small file (at most STUECKGROESSE bytes, not resumed) is
// written by this job alone, so the partial file is opened only once its
// bytes are all there.
class Abschluss {
 public:
  Abschluss();
  Abschluss(Abschluss&&) noexcept;
  Abschluss& operator=(Abschluss&&) noexcept;
  ~Abschluss();

  Ergebnis<> ausfuehren();
  // The length of the whole file, from the answer.
  std::uint64_t groesse() const;
  // The digest the answer ended with.
  plattform::blake3::Pruefsumme summe() const;

  struct Zustand;
  explicit Abschluss(std::unique_ptr<Zustand> z);

 private:
  std::unique_ptr<Zustand> z_;
};

// datei_empfangen in two steps: reads the answer and the body (writing the
// body of a large file on the way) and gives the work that is left.
// `datei_empfangen` is this followed by that work on the blocking pool.
asio::awaitable<Ergebnis<Abschluss>> datei_holen(plattform::quic::EmpfangsHaelfte& empfangen,
                                                 const std::filesystem::path& ordner,
                                                 const std::filesystem::path& teil, Teilpflege pflege,
                                                 Stueckmelder fortschritt);

// A failure of the local file work of a receive (the partial file, its
// folder, the caller's functions) rather than of the stream: "Dateifehler"
// with the I/O error as its cause, whose kind stays visible.
bool ist_ortsfehler(const Fehler& fehler);

}  // namespace fennik::uebertragung
