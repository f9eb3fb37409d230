#pragma once
// How the service reaches the user interface: `Melder` is implemented by the
// shell (a recording one in tests).  Both calls come from any thread and
// never block.

#include <string>
#include <variant>

namespace fennik::dienst {

struct Hinweis {
  struct Einladung {
    std::string von;     // the inviting partner's name
    std::string ordner;  // the folder's name
    bool operator==(const Einladung&) const = default;
  };
  struct Konflikt {
    std::string ordner;  // the folder's name
    std::string pfad;    // relative path of the file whose two versions were kept
    bool operator==(const Konflikt&) const = default;
  };
  struct Entkoppelt {
    std::string name;  // the partner that ended the pairing
    bool operator==(const Entkoppelt&) const = default;
  };
  std::variant<Einladung, Konflikt, Entkoppelt> art;
  bool operator==(const Hinweis&) const = default;
};

class Melder {
 public:
  virtual ~Melder() = default;
  // The view has changed; the page gets a fresh one soon.
  virtual void aenderung_melden() = 0;
  // A hint for the user; marks the view as changed too.
  virtual void hinweis_melden(Hinweis hinweis) = 0;
};

}  // namespace fennik::dienst
