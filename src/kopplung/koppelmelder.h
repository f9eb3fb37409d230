#pragma once
// What a pairing tells the shell, as typed events: the question to the own
// user, the new partner, or the end with its reason.  The shell makes the
// page's event "koppeln" and any notification of them.  Called from worker
// threads of the run time; must return promptly.

#include <string>
#include <variant>

#include "code/endegrund.h"

namespace fennik::kopplung {

struct KoppelEreignis {
  // The own user is asked whether to pair with `name` (cleaned).
  struct Frage {
    std::string name;
    bool operator==(const Frage&) const = default;
  };
  // Paired: `name` is a partner now.
  struct Fertig {
    std::string name;
    bool operator==(const Fertig&) const = default;
  };
  struct Ende {
    code::EndeGrund grund;
    bool operator==(const Ende&) const = default;
  };
  std::variant<Frage, Fertig, Ende> wert;

  template <class T>
  const T* als() const { return std::get_if<T>(&wert); }
  bool operator==(const KoppelEreignis&) const = default;
};

class KoppelMelder {
 public:
  virtual ~KoppelMelder() = default;
  virtual void koppeln_melden(KoppelEreignis ereignis) = 0;
};

}  // namespace fennik::kopplung
