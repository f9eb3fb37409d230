#pragma once
// One sync session of a shared folder with one partner, on the stream of the
// greeting that started it: rescan, exchange of manifests, the decision per
// file, the steps (fetch, keep, trash, conflict copy) while serving the
// partner's requests, save, and one `fertig` from each side.  Both sides run
// the same procedure; `anrufer` is the side that dialled.
//
// The caller holds the folder's session permit for the whole call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "dienst/arbeiter.h"
#include "netz/endpunktbindung.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/strom.h"

namespace fennik::ordner {

// What one entry of a partner's manifest may hold; beyond it the entry is
// refused, and the first few refusals of a session are logged.
inline constexpr std::size_t VERSION_IDS_MAX = 256;  // devices in its version vector
inline constexpr std::size_t PFADTIEFE_MAX = 256;    // components of its path

struct AbgleichErgebnis {
  // One per conflict copy whose partner version was brought in, in step order.
  std::vector<std::string> konflikte;
  // Both `fertig` were exchanged.
  bool sauber = false;
};

// The error of a session whose folder is missing: "OrdnerFehlt".
struct OrdnerFehlt {
  std::string text() const { return "OrdnerFehlt"; }
};

// Device id of a manifest's author → a name to show.
using Geraetename = std::function<std::string(std::string_view)>;

struct Sitzungspartner {
  std::string id;    // 64 hex characters
  std::string name;  // shown in the log and the status
};

// An error only for a session that ended before its steps (missing folder,
// failed exchange); otherwise the conflicts, also after an unclean end.
asio::awaitable<Ergebnis<AbgleichErgebnis>> ordner_abgleichen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                                              netz::Verbindung verbindung,
                                                              plattform::quic::SendeHaelfte& senden,
                                                              plattform::quic::EmpfangsHaelfte& empfangen,
                                                              Sitzungspartner partner, Geraetename geraetename,
                                                              bool anrufer);

}  // namespace fennik::ordner
