#pragma once
// The file server of a quick send: answers one `hole_nr` request on one
// stream with `fehlt` or the file body, and keeps the send's per-file
// counters and current file up to date for its progress. Reports nothing;
// every error ends it silently.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "plattform/laufzeit/platz.h"
#include "plattform/quic/strom.h"
#include "schnell/fortschritt.h"
#include "schnell/sendung.h"
#include "uebertragung/uebertragung.h"

namespace fennik::schnell {

// Bytes handed to the receiver per offered file, and how its last request
// ended, kept across reconnections.
struct BytesJeDatei {
  explicit BytesJeDatei(std::size_t n) : bytes(n, 0), ausgang(n, Lieferung::Offen) {}
  std::mutex sperre;
  std::vector<std::uint64_t> bytes;
  std::vector<Lieferung> ausgang;
};

// `pfad` of the file most recently requested.
struct AktuelleDatei {
  std::mutex sperre;
  std::string pfad;
};

// The file after the one asked for, read ahead on the blocking pool while
// the current one travels: the receiver asks for one file at a time in the
// offer's order, so the next answer mostly needs no trip to the pool. Only
// small files, from their first byte, one at a time; per connection.
class Vorrat {
 public:
  // Starts reading file `nr` of `angebot` unless it is not small or a read
  // is under way.
  void anstossen(const asio::any_io_executor& ex, const SendeAngebot& angebot, std::uint32_t nr);
  // File `nr` as read ahead, after its read if that still runs; nothing
  // when another file or none was read ahead, or the read failed.
  asio::awaitable<std::optional<uebertragung::Vorgelesen>> nehmen(std::uint32_t nr);

 private:
  struct Zustand {
    std::mutex m;
    std::optional<std::uint32_t> nr;
    bool laeuft = false;
    std::optional<uebertragung::Vorgelesen> datei;
    plattform::laufzeit::Platzliste warten;
  };
  std::shared_ptr<Zustand> z_ = std::make_shared<Zustand>();
};

asio::awaitable<void> hole_nr_bedienen(plattform::quic::SendeHaelfte senden, plattform::quic::EmpfangsHaelfte empfangen,
                                       std::shared_ptr<const SendeAngebot> angebot,
                                       std::shared_ptr<BytesJeDatei> bytes_je_datei,
                                       std::shared_ptr<AktuelleDatei> aktuelle_datei,
                                       std::shared_ptr<Vorrat> vorrat);

}  // namespace fennik::schnell
