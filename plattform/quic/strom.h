#pragma once
// The two halves of a bidirectional QUIC stream.
//
// `SendeHaelfte`: write all bytes, finish (the peer then reads the end of
// the stream). Released without finishing, it resets the stream: the peer's
// reads fail with IoArt::Zurueckgesetzt.
// `EmpfangsHaelfte`: read some bytes (0 at the end of the stream) or exactly
// n bytes (IoArt::Dateiende when the stream ends first). Nothing is read
// ahead: what a caller has not asked for stays in the stream.
// Errors: IoArt::Zurueckgesetzt (reset or stopped by the peer),
// IoArt::VerbindungVerloren (connection closed or lost),
// IoArt::NullGeschrieben (write after finish).
// Each half is used by one task at a time; the two halves are independent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::quic {

namespace intern {
struct StromKern;
struct VerbGriff;
}  // namespace intern

class SendeHaelfte {
 public:
  SendeHaelfte() = default;
  SendeHaelfte(SendeHaelfte&&) noexcept = default;
  SendeHaelfte& operator=(SendeHaelfte&& andere) noexcept;
  ~SendeHaelfte();

  asio::awaitable<Ergebnis<>> alles_schreiben(std::span<const std::uint8_t> daten);
  // The same for bytes already in blocks: they are handed over as they are,
  // without a copy, once the stream has room for all of them (the vectors
  // are left empty). A block from block_leihen costs no allocation.
  asio::awaitable<Ergebnis<>> bloecke_schreiben(std::span<std::vector<std::uint8_t>> bloecke);
  // A block the stream is done with (its old bytes still in it), else an
  // empty one.
  std::vector<std::uint8_t> block_leihen();
  // Marks the end of this direction; returns once that is queued.
  Ergebnis<> beenden();
  // Ends this direction at once, dropping what was not sent yet.
  void zuruecksetzen(std::uint64_t code = 0);
  std::int64_t id() const;
  explicit operator bool() const { return s_ != nullptr; }

  SendeHaelfte(std::shared_ptr<intern::StromKern> s, std::shared_ptr<intern::VerbGriff> v);

 private:
  void freigeben();
  std::shared_ptr<intern::StromKern> s_;
  std::shared_ptr<intern::VerbGriff> v_;
};

class EmpfangsHaelfte {
 public:
  EmpfangsHaelfte() = default;
  EmpfangsHaelfte(EmpfangsHaelfte&&) noexcept = default;
  EmpfangsHaelfte& operator=(EmpfangsHaelfte&& andere) noexcept;
  ~EmpfangsHaelfte();

  // Up to `ziel.size()` bytes, at least one unless the stream has ended (0).
  asio::awaitable<Ergebnis<std::size_t>> etwas_lesen(std::span<std::uint8_t> ziel);
  // The same, but fewer bytes than `ziel.size()` come only when the stream
  // ended or failed (the next read says which): the reader is woken once
  // per buffer, not once per batch of packets. With a `stille` set it reads
  // as etwas_lesen does.
  asio::awaitable<Ergebnis<std::size_t>> voll_lesen(std::span<std::uint8_t> ziel);
  asio::awaitable<Ergebnis<>> genau_lesen(std::span<std::uint8_t> ziel);
  std::int64_t id() const;
  // A read that waits longer than `stille` for its next byte fails with
  // IoArt::Zeitablauf; zero (the default) waits as long as the stream lives.
  void stille_setzen(std::chrono::steady_clock::duration stille) { stille_ = stille; }
  explicit operator bool() const { return s_ != nullptr; }

  EmpfangsHaelfte(std::shared_ptr<intern::StromKern> s, std::shared_ptr<intern::VerbGriff> v);

 private:
  void freigeben();
  asio::awaitable<Ergebnis<std::size_t>> lesen(std::span<std::uint8_t> ziel, bool voll);
  std::shared_ptr<intern::StromKern> s_;
  std::shared_ptr<intern::VerbGriff> v_;
  std::chrono::steady_clock::duration stille_{};
};

struct Strom {
  SendeHaelfte senden;
  EmpfangsHaelfte empfangen;
};

}  // namespace fennik::plattform::quic
