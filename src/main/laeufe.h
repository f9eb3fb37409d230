#pragma once
// What runs now of the three things a page starts: the quick send, the quick
// receive and the pairing.  Each start gets a number that every event of it
// carries ("sendung", "empfang", "versuch"), so a page tells the events of
// its own start from those of one it did not start (one that ends because
// the new one replaced it).  A page that loads anew takes up what runs from
// the answer of `vorgaben`: the number, what the start answered and the last
// event.
//
// Thread-safe; the lock is held only to copy or set a slot.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "proto/json.h"

namespace fennik::app {

enum class LaufArt : std::uint8_t { Senden, Empfangen, Koppeln };

struct Lauf {
  std::uint64_t nr = 0;
  std::string start;    // JSON: what the start answered; empty while it has not
  std::string letztes;  // JSON: the last event; empty before the first

  bool operator==(const Lauf&) const = default;
};

class Laeufe {
 public:
  // A new number for a start of this kind; what ran of the kind before is
  // forgotten, its later events change nothing here.
  std::uint64_t beginnen(LaufArt art);
  // The start `nr` answered `start`.
  void gestartet(LaufArt art, std::uint64_t nr, std::string start);
  // An event of `nr`; a final one (`ende`) forgets the run.
  void melden(LaufArt art, std::uint64_t nr, std::string ereignis, bool ende);
  // Forgets the run of this kind, or only run `nr` when given.
  void vergessen(LaufArt art, std::optional<std::uint64_t> nr = std::nullopt);
  // The run of this kind once its start has answered.
  std::optional<Lauf> lesen(LaufArt art);

 private:
  std::mutex sperre_;
  std::uint64_t zaehler_ = 0;
  std::array<std::optional<Lauf>, 3> slots_;
};

// {"nr":…,"start":…,"letztes":…|null} as the next value of `w`, null for none.
void lauf_schreiben(proto::json::Schreiber& w, const std::optional<Lauf>& lauf);

}  // namespace fennik::app
