#pragma once
// The status values of a quick send, handed one at a time to the send's
// status callback. Exactly one final value (Fertig or Ende) ends each send.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "code/endegrund.h"
#include "schnell/fortschritt.h"

namespace fennik::schnell {

using code::EndeGrund;

struct SendeEreignis {
  // The offer waits for a receiver.
  struct Bereit {
    bool operator==(const Bereit&) const = default;
  };
  // A caller passed the checks and was shown the offer.
  struct Schaut {
    std::string name;
    bool operator==(const Schaut&) const = default;
  };
  struct Laeuft {
    std::string name;
    Fortschritt f;
    bool operator==(const Laeuft&) const = default;
  };
  // The receiver's connection was lost; the offer waits for it again.
  struct Unterbrochen {
    std::string name;
    bool operator==(const Unterbrochen&) const = default;
  };
  // f.fertig and f.dateien_fertig: what was handed over;
  // `nicht_lesbar`: files that could not be read here.
  struct Fertig {
    std::string name;
    Fortschritt f;
    std::uint32_t nicht_lesbar = 0;
    bool operator==(const Fertig&) const = default;
  };
  struct Ende {
    EndeGrund grund;
    std::optional<std::string> name;
    bool operator==(const Ende&) const = default;
  };
  std::variant<Bereit, Schaut, Laeuft, Unterbrochen, Fertig, Ende> wert;

  template <class T>
  const T* als() const { return std::get_if<T>(&wert); }
  bool operator==(const SendeEreignis&) const = default;
};

// "bereit", "schaut", "laeuft", "unterbrochen", "fertig", "ende".
std::string_view sendeereignis_art(const SendeEreignis& ereignis);

// Called from the send task, in order; must return promptly and not fail.
using SendeMelder = std::function<void(SendeEreignis)>;

}  // namespace fennik::schnell
