#pragma once
// The file server of a quick send: answers one `hole_nr` request on one
// stream with `fehlt` or the file body, and keeps the send's per-file
// counters and current file up to date for its progress. Reports nothing;
// every error ends it silently.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "plattform/quic/strom.h"
#include "schnell/fortschritt.h"
#include "schnell/sendung.h"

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

asio::awaitable<void> hole_nr_bedienen(plattform::quic::SendeHaelfte senden, plattform::quic::EmpfangsHaelfte empfangen,
                                       std::shared_ptr<const SendeAngebot> angebot,
                                       std::shared_ptr<BytesJeDatei> bytes_je_datei,
                                       std::shared_ptr<AktuelleDatei> aktuelle_datei);

}  // namespace fennik::schnell
